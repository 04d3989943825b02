#pragma once

#include <boost/json/array.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trayui/bindings.h"
#include "trayui/page_host.h"

// The road between the page's host functions and the host. A call posts
// {id, method, params} as JSON text to one message handler; the host answers
// with a script that settles the call's promise. The answer's value travels
// as a string literal that the page parses, so it can never become script.
namespace qm::trayui {

// WebKit's message handler's name: window.webkit.messageHandlers.<name>.
inline constexpr std::string_view kMessageHandler = "quillmark";

// Script expressions for the object whose postMessage(text) carries a call
// to the host: WebKit's script message handler, or a function the web view
// library bound into the page (its reference is taken before the page runs).
std::string webKitChannel();
std::string boundFunctionChannel(std::string_view function);

// The user script run at document start, before the page's own script:
// defines every host function of bindingNames() as a global of the page,
// posting through channel.
std::string pageBootstrapScript(std::string_view channel);

// The script that settles call id in the page.
std::string settleScript(std::int64_t id, const Settlement& settlement);

struct PageCall {
  std::int64_t id = 0;
  std::string method{};
  boost::json::array params{};
};

// A message as the bootstrap posts it; nothing for anything else.
std::optional<PageCall> parsePageCall(std::string_view message);

// Runs a call message from the page in a later turn of host's loop, outside
// the web view's own callback, and settles it there. Anything that is no
// call is dropped. host and bindings must outlive the tasks.
void receivePageCall(PageHost& host, const Bindings& bindings, std::string_view message);

}  // namespace qm::trayui
