#include "trayui/page_bootstrap.h"

#include <vector>

#include "base/json_reader.h"
#include "trayui/script.h"

namespace qm::trayui {
namespace {

constexpr std::string_view kSettleFunction = "__quillmarkSettle";

// Everything the calls rely on is taken before the page's script runs, so
// the page cannot swap it out by accident; the settle function sits in a
// read-only, non-configurable property.
constexpr std::string_view kScript = R"js((function () {
  "use strict";
  var channel = CHANNEL;
  var stringify = JSON.stringify, parse = JSON.parse, slice = Array.prototype.slice;
  var pending = new Map(), lastId = 0;
  Object.defineProperty(window, SETTLE, {
    value: function (id, resolved, text) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (resolved) call.resolve(parse(text)); else call.reject(text);
    }
  });
  NAMES.forEach(function (name) {
    window[name] = function () {
      var params = slice.call(arguments);
      return new Promise(function (resolve, reject) {
        var id = ++lastId;
        pending.set(id, {resolve: resolve, reject: reject});
        channel.postMessage(stringify({id: id, method: name, params: params}));
      });
    };
  });
})();
)js";

void replace(std::string& text, std::string_view placeholder, const std::string& value) {
  text.replace(text.find(placeholder), placeholder.size(), value);
}

}  // namespace

std::string webKitChannel() { return "window.webkit.messageHandlers[" + jsQuote(kMessageHandler) + "]"; }

std::string boundFunctionChannel(std::string_view function) {
  return "{postMessage: window[" + jsQuote(function) + "]}";
}

std::string pageBootstrapScript(std::string_view channel) {
  std::vector<std::string> names(bindingNames().begin(), bindingNames().end());
  std::string script(kScript);
  replace(script, "CHANNEL", std::string(channel));
  replace(script, "SETTLE", jsQuote(kSettleFunction));
  replace(script, "NAMES", jsStringArray(names));
  return script;
}

std::string settleScript(std::int64_t id, const Settlement& settlement) {
  return jsCall(kSettleFunction, {jsInt64(id), jsBool(settlement.resolved), jsQuote(settlement.text)});
}

std::optional<PageCall> parsePageCall(std::string_view message) {
  auto value = json::parse(message);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = value->get_object();
  const auto* id = object.if_contains("id");
  const auto* method = object.if_contains("method");
  const auto* params = object.if_contains("params");
  if (!id || !id->is_int64() || !method || !method->is_string() || !params || !params->is_array()) {
    return std::nullopt;
  }
  return PageCall{.id = id->get_int64(), .method = std::string(method->get_string()), .params = params->get_array()};
}

void receivePageCall(PageHost& host, const Bindings& bindings, std::string_view message) {
  auto call = parsePageCall(message);
  if (!call) return;
  host.post([&host, &bindings, call = std::move(*call)] {
    bindings.call(call.method, call.params, [&host, id = call.id](const Settlement& settlement) {
      host.post([&host, id, settlement] { host.evalScript(settleScript(id, settlement)); });
    });
  });
}

}  // namespace qm::trayui
