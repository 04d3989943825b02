#include <type_traits>

#include "base/json_writer.h"
#include "wsclient/wsclient.h"

namespace qm::wsclient {

std::string encodeMessage(const Message& message) {
  json::Writer out;
  out.beginObject();
  for (const auto& [key, value] : message) {
    out.key(key);
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out.string(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out.boolean(v);
          } else {
            out.integer(v);
          }
        },
        value);
  }
  out.endObject();
  return out.take();
}

std::string encodePrinters(const std::optional<std::vector<PrinterReport>>& printers,
                           const std::vector<std::string>& downloadPaths, std::string_view localIp4,
                           std::string_view localIp6, std::string_view publicIp4, std::string_view publicIp6) {
  json::Writer out;
  out.beginObject().key("type").string("printers").key("printers");
  if (printers) {
    out.beginArray();
    for (const auto& printer : *printers) {
      out.beginObject().key("name").string(printer.Name).key("hidden").boolean(printer.Hidden).endObject();
    }
    out.endArray();
  } else {
    out.null();
  }
  if (!downloadPaths.empty()) out.key("downloadPaths").stringList(downloadPaths);
  const std::pair<std::string_view, std::string_view> addresses[] = {
      {"localIp4", localIp4}, {"localIp6", localIp6}, {"publicIp4", publicIp4}, {"publicIp6", publicIp6}};
  for (const auto& [key, value] : addresses) {
    if (!value.empty()) out.key(key).string(value);
  }
  out.endObject();
  return out.take();
}

std::string encodeJobResult(std::string_view jobId, bool success, std::string_view errorText) {
  json::Writer out;
  out.beginObject();
  if (!success && !errorText.empty()) out.key("error").string(errorText);
  out.key("jobId").string(jobId).key("success").boolean(success).key("type").string("jobResult");
  out.endObject();
  return out.take();
}

Status Client::send(const Context& ctx, const Message& message) { return sendText(ctx, encodeMessage(message)); }

Status Client::SendPrinters(const Context& ctx, const std::optional<std::vector<PrinterReport>>& printers,
                            const std::vector<std::string>& downloadPaths, std::string_view localIp4,
                            std::string_view localIp6, std::string_view publicIp4, std::string_view publicIp6) {
  return sendText(ctx, encodePrinters(printers, downloadPaths, localIp4, localIp6, publicIp4, publicIp6));
}

Status Client::SendJobResult(const Context& ctx, std::string_view jobId, bool success, std::string_view errorText) {
  return sendText(ctx, encodeJobResult(jobId, success, errorText));
}

Status Client::SendRequestStats(const Context& ctx) { return send(ctx, Message{{"type", "requestStats"}}); }

Status Client::SendScrub(const Context& ctx) { return send(ctx, Message{{"type", "scrub"}}); }

}  // namespace qm::wsclient
