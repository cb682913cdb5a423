#include "shared/config.h"

#include "utils/logger.h"

namespace kyr {

Result<PluginInitConfig> DecodePluginInitConfig(std::string_view json_text) {
  Result<Json> parsed = ParseJson(json_text);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  if (!j.is_object()) {
    return Error("json: cannot unmarshal non-object value into value of type PluginInitConfig");
  }
  PluginInitConfig cfg;
  const JsonField fields[] = {
      {"api", [&](const Json& v) { return DecodeJsonString(v, "api", &cfg.API); }},
      {"https", [&](const Json& v) { return DecodeJsonBool(v, "https", &cfg.HTTPS); }},
      {"cert", [&](const Json& v) { return DecodeJsonString(v, "cert", &cfg.Cert); }},
      {"key", [&](const Json& v) { return DecodeJsonString(v, "key", &cfg.Key); }},
      {"work_dir", [&](const Json& v) { return DecodeJsonString(v, "work_dir", &cfg.WorkDir); }},
      {"work_host", [&](const Json& v) { return DecodeJsonUint64(v, "work_host", &cfg.WorkHost); }},
      {"app_dir", [&](const Json& v) { return DecodeJsonString(v, "app_dir", &cfg.AppDir); }},
  };
  if (Status s = DecodeJsonObject(j, "PluginInitConfig", fields); !s.ok()) return s.error();
  return cfg;
}

std::string DefaultText(const PluginInitConfig& cfg) {
  return StructText({FieldText(cfg.API), FieldText(cfg.HTTPS), FieldText(cfg.Cert), FieldText(""),
                     FieldText(cfg.WorkDir), FieldText(cfg.WorkHost), FieldText(cfg.AppDir)});
}

}  // namespace kyr
