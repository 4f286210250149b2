// The plaintext form of the secret store.

#include <yaml-cpp/yaml.h>

#include "secret/secret.h"

namespace cv::secret {

base::Result<std::string> marshalSecrets(const std::map<std::string, std::string>& m) {
  // An explicit empty mapping, which unmarshalSecrets reads back as a map with no entries.
  if (m.empty()) return std::string("{}\n");
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const auto& [ref, value] : m) {
      out << YAML::Key << ref << YAML::Value;
      // Scalars that YAML would read back as null (or as nothing) are quoted to stay strings.
      if (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL") {
        out << YAML::DoubleQuoted << value;
      } else {
        out << value;
      }
    }
    out << YAML::EndMap;
    if (!out.good()) return base::Errorf("encode secrets: {}", out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return base::Errorf("encode secrets: {}", e.what());
  }
}

// yaml-cpp reports bad syntax by throwing, so the catch turns that into an ordinary error. One
// unsuitable entry fails the whole document, and the entries gathered so far are dropped.
base::Result<std::map<std::string, std::string>> unmarshalSecrets(std::string_view text) {
  std::map<std::string, std::string> out;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    if (!doc.IsDefined() || doc.IsNull()) return out;
    if (!doc.IsMap()) return base::Errorf("the content is not a mapping");
    for (const auto& kv : doc) {
      if (!kv.first.IsScalar()) return base::Errorf("a reference name is not a string");
      // Scalar() gives the text without converting its type, so 0123 keeps its leading zero and
      // true stays a four-letter string. If a name turns up twice, the later value replaces the
      // earlier.
      std::string ref = kv.first.Scalar();
      if (kv.second.IsNull()) {
        // A bare "name:" or an unquoted ~ is null in YAML and is taken as an empty string. The
        // quoted "~" from marshalSecrets is a scalar and keeps its character.
        out[ref] = "";
      } else if (kv.second.IsScalar()) {
        out[ref] = kv.second.Scalar();
      } else {
        return base::Errorf("the value of {} is not a string", ref);
      }
    }
  } catch (const YAML::Exception& e) {
    return base::Errorf("{}", e.what());
  }
  return out;
}

}  // namespace cv::secret
