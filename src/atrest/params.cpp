/*
 * Sets the limits on the Argon2id cost and converts a key file to and from JSON. ProdParams
 * supplies the values for new key files, and marshalKeyfile writes them out beside the wrapped
 * key. Reading is split in two: unmarshalKeyfile checks only JSON types, number ranges and Base64,
 * while validate judges whether the values are acceptable. A caller that reads a key file must
 * therefore call validate before using its parameters.
 */
#include "atrest/params.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <thread>

#include "crypto/base64.h"
#include "crypto/random.h"

namespace cv::atrest {

base::Status Params::validate() const {
  if (Memory < kMinMemoryKiB) return base::Errorf("argon2 memory {} KiB is too low", Memory);
  if (Memory > kMaxMemoryKiB) {
    return base::Errorf("argon2 memory {} KiB is too high (at most {})", Memory, kMaxMemoryKiB);
  }
  if (Time == 0) return base::Errorf("argon2 time must be at least 1");
  if (Time > kMaxTime) {
    return base::Errorf("argon2 time {} is too high (at most {})", Time, kMaxTime);
  }
  if (Threads == 0) return base::Errorf("argon2 threads must be at least 1");
  if (Threads > kMaxThreads) {
    return base::Errorf("argon2 threads {} are too many (at most {})", Threads, kMaxThreads);
  }
  if (Salt.size() < kSaltSize) {
    return base::Errorf("salt is {} bytes, want {}", Salt.size(), kSaltSize);
  }
  return base::Ok();
}

base::Result<Params> ProdParams() {
  Params p;
  p.Memory = 64 * 1024;
  p.Time = 3;
  unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, and the clamp turns that into 1;
  // 8 processors give 4. The thread count affects Argon2's output, so it is stored rather than
  // worked out again when opening.
  p.Threads = static_cast<uint8_t>(std::clamp(cpus, 1U, 4U));
  p.Salt = CV_TRY(crypto::RandomBytes(kSaltSize));
  return p;
}

std::string marshalKeyfile(const keyfile& kf) {
  // ordered_json keeps insertion order; the plain json type would sort the keys and put kdf before
  // version.
  nlohmann::ordered_json kdf;
  kdf["memory"] = kf.Params.Memory;
  kdf["time"] = kf.Params.Time;
  kdf["threads"] = kf.Params.Threads;
  kdf["salt"] = crypto::EncodeBase64(kf.Params.Salt);
  nlohmann::ordered_json doc;
  doc["version"] = kf.Version;
  doc["kdf"] = std::move(kdf);
  doc["wrapped_dek"] = crypto::EncodeBase64(kf.Wrapped);
  return doc.dump(2) + "\n";
}

namespace {

// A number field that must fit T; absent or null reads as zero, as a missing field would.
template <typename T>
base::Result<T> number(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return T{0};
  if (!it->is_number_integer()) {
    return base::Errorf("field {} is {}, want an integer", key, it->type_name());
  }
  // The library holds non-negative literals as unsigned and negative ones as signed, so each is
  // compared in its own type. For uint8_t, 256 fails against 255 in the first branch and -1 fails
  // against 0 in the second.
  bool fits = it->is_number_unsigned()
                  ? it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max())
                  : it->get<int64_t>() >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                        it->get<int64_t>() <= static_cast<int64_t>(std::numeric_limits<T>::max());
  if (!fits) return base::Errorf("field {} is out of range", key);
  return static_cast<T>(it->get<int64_t>());
}

// Absent or null gives no bytes, not an error. Later length checks reject that: validate for the
// salt, unwrap for the wrapped key.
base::Result<crypto::Bytes> bytes(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return crypto::Bytes{};
  if (!it->is_string()) return base::Errorf("field {} is {}, want a string", key, it->type_name());
  auto decoded = crypto::DecodeBase64(it->get<std::string>());
  if (!decoded.ok()) return base::Wrap(decoded.error(), "field {}: {}", key, decoded.error());
  return std::move(decoded).value();
}

base::Result<keyfile> fromJson(const nlohmann::json& doc) {
  if (!doc.is_object()) return base::Errorf("key file is {}, want an object", doc.type_name());
  keyfile kf;
  kf.Version = CV_TRY(number<int64_t>(doc, "version"));
  // Without a kdf object the parameters stay zero, and validate then reports the memory as too
  // low.
  if (auto kdf = doc.find("kdf"); kdf != doc.end() && !kdf->is_null()) {
    if (!kdf->is_object()) return base::Errorf("field kdf is {}, want an object", kdf->type_name());
    kf.Params.Memory = CV_TRY(number<uint32_t>(*kdf, "memory"));
    kf.Params.Time = CV_TRY(number<uint32_t>(*kdf, "time"));
    kf.Params.Threads = CV_TRY(number<uint8_t>(*kdf, "threads"));
    kf.Params.Salt = CV_TRY(bytes(*kdf, "salt"));
  }
  kf.Wrapped = CV_TRY(bytes(doc, "wrapped_dek"));
  return kf;
}

}  // namespace

base::Result<keyfile> unmarshalKeyfile(std::string_view text) {
  nlohmann::json doc;
  // The parser reports bad input by throwing, which is turned into an error result here. fromJson
  // runs outside the try, so it must test each type before calling get.
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("{}", e.what());
  }
  return fromJson(doc);
}

}  // namespace cv::atrest
