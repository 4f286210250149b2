/*
 * Manages a device's sync account from opening to switching off. Open loads the saved state and
 * prepares a client. Signup and Login each obtain an account identity by their own route and then
 * meet in adopt, which enrols this device, stores its secrets and writes a fresh state. Later
 * calls go through session, which uses the stored device key and refresh token to get a client
 * ready for use. The secrets go to the secret store and the remaining facts to the state file;
 * wherever both are saved, the secrets go first.
 */
#include "sync/engine/engine.h"

#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "crypto/base64.h"
#include "sync/blob/device.h"

namespace cv::sync::engine {
namespace {

using Json = nlohmann::ordered_json;

// Strips every trailing slash: "host//" becomes "host", and "/" becomes empty. State.Server keeps
// the text as the caller gave it, so each place that builds a client from it has to trim again.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The secret store's Get, with "not found" as an empty optional.
base::Result<std::optional<std::string>> lookup(secret::Store& s, std::string_view name) {
  auto v = s.Get(name);
  if (v.ok()) return std::optional<std::string>(std::move(*v));
  // Only the not-found error becomes an empty optional. Other errors pass through, so a store that
  // cannot be read is not mistaken for one that lacks the name.
  if (base::Is(v.error(), secret::ErrSecretNotFound)) return std::optional<std::string>();
  return v.error();
}

}  // namespace

bool Reserved(std::string_view name) {
  // The four names match exactly while the conflict prefix matches any continuation: "conflict_x"
  // is reserved, "sync_identity2" is not.
  return name == kIdentityName || name == kSecretKeyName || name == kDeviceKeyName ||
         name == kRefreshTokenName || name.starts_with(kConflictPrefix);
}

base::Status CheckParams(const keys::KDFParams& p) {
  if (p.Memory < keys::kMinMemoryKiB || p.Time == 0 || p.Threads == 0 ||
      p.Salt.size() < keys::kSaltSize) {
    return base::Errorf("kdf params below the minimum");
  }
  // The limits themselves are allowed: 2097152 KiB of memory (2 GiB) passes and 2097153 fails,
  // just as 64 passes are accepted and 65 are not.
  if (p.Memory > kMaxMemoryKiB || p.Time > kMaxPasses || p.Threads > kMaxLanes ||
      p.Salt.size() > kMaxSaltBytes) {
    return base::Errorf("kdf params above the maximum");
  }
  return base::Ok();
}

std::string hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is never offered to gethostname, so the text stays
  // terminated even when the name is cut.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "device";
  return buf;
}

base::Result<Engine> Engine::Open(Paths paths, store::Store* vault, secret::Store* secrets) {
  Engine e(std::move(paths), vault, secrets);
  e.State = CV_TRY(LoadState(e.paths.State));
  if (!e.State.legacyDeviceKey.empty() || !e.State.legacyRefreshToken.empty()) {
    if (!e.State.legacyDeviceKey.empty()) {
      CV_TRY(secrets->Set(kDeviceKeyName, e.State.legacyDeviceKey));
    }
    if (!e.State.legacyRefreshToken.empty()) {
      CV_TRY(secrets->Set(kRefreshTokenName, e.State.legacyRefreshToken));
    }
    // The secret store is saved before the values are cleared and the state file rewritten. If
    // this save fails, the state file still holds them and the next Open repeats the move.
    CV_TRY(secrets->Save());
    e.State.legacyDeviceKey.clear();
    e.State.legacyRefreshToken.clear();
    CV_TRY(SaveState(e.paths.State, e.State));
  }
  if (!e.State.Server.empty()) e.client_.emplace(trimSlashes(e.State.Server));
  return e;
}

base::Result<SignupResult> Engine::Signup(const base::Context& ctx, const std::string& server,
                                          const std::string& email, const std::string& password,
                                          const std::string& device) {
  keys::KDFParams params = SignupParams ? *SignupParams : CV_TRY(keys::DefaultParams());
  keys::Account acct = CV_TRY(keys::Signup(password, params));
  client::Client c(trimSlashes(server));
  client::SignupRequest req;
  req.Email = email;
  req.AuthKey = acct.AuthKey;
  req.KDFParams = acct.Params.Marshal();
  req.WrappedByKEK = acct.WrappedByKEK.Marshal();
  req.WrappedByRecovery = acct.WrappedByRecover.Marshal();
  const auto& vk = acct.Identity.VerifyKey();
  req.VerifyKey.assign(vk.begin(), vk.end());
  req.Recipient = acct.Identity.Recipient().String();
  // The account has to exist on the server before adopt can enrol a device in it, so the same
  // client first signs up and is then handed on.
  CV_TRY(c.Signup(ctx, req));
  // A new account starts at identity generation 1; Revoke adds one for each rotation, and Login
  // compares against the stored number.
  CV_TRY(adopt(ctx, std::move(c), server, email, acct.Identity, acct.SecretKey, device, 1));
  // adopt stores the Secret Key but not the Recovery Code, so this result is the only place where
  // the code's text leaves the function.
  return SignupResult{email, acct.SecretKey.String(), acct.RecoveryCode.String()};
}

base::Status Engine::Login(const base::Context& ctx, const std::string& server,
                           const std::string& email, const std::string& password,
                           const keys::SecretKey& secret_key, const std::string& device) {
  client::Client c(trimSlashes(server));
  // The parameters are needed before signing in, because the key that proves the password is
  // itself derived with them.
  std::string raw = CV_TRY(c.LoginParams(ctx, email));
  auto params = keys::ParseKDFParams(raw);
  if (!params.ok()) return base::Wrap(params.error(), "server sent bad kdf params: {}", params.error());
  // The server is not trusted with limits either: its parameters are bounded before any work.
  if (auto st = CheckParams(*params); !st.ok()) {
    return base::Wrap(st.error(), "server sent bad kdf params: {}", st.error());
  }
  // One derivation serves two uses: AuthKey(kek) is what the server receives, while the KEK itself
  // stays here and unwraps the identity below.
  keys::KEK kek = CV_TRY(keys::DeriveKEK(password, *params, secret_key));
  client::Account acct = CV_TRY(c.Login(ctx, email, keys::AuthKey(kek)));
  keys::Wrapped w = CV_TRY(keys::ParseWrapped(acct.WrappedByKEK));
  auto id = keys::Unwrap(w, kek);
  if (!id.ok()) {
    return base::Wrap(id.error(), "{} \u2014 the password or Secret Key is wrong", id.error());
  }
  const auto& vk = id->VerifyKey();
  // The identity just unwrapped is the reference. If the account record names another verify key,
  // sign-in stops here, before anything is stored on this device.
  if (!crypto::ConstantTimeEqual(acct.VerifyKey, crypto::ByteView(vk.data(), vk.size()))) {
    return base::Errorf("the server's account verify key does not match the account identity");
  }
  // Guards against being handed an older identity. With generation 3 held, an offer of 2 is
  // refused while 3 or 4 goes on. For another email the check is skipped, since generations of
  // different accounts cannot be compared.
  if (State.Email == email && acct.IdentityGen < State.IdentityGen) {
    return base::Errorf("the server offers identity generation {}, older than the {} this device holds",
                        acct.IdentityGen, State.IdentityGen);
  }
  return adopt(ctx, std::move(c), server, email, *id, secret_key, device, acct.IdentityGen);
}

base::Status Engine::adopt(const base::Context& ctx, client::Client c, const std::string& server,
                           const std::string& email, const keys::Identity& id,
                           const keys::SecretKey& sk, const std::string& device, int64_t gen) {
  std::optional<blob::DeviceKey> dk;
  // Signing in again to the same account reuses the stored device key, and as the device ID is
  // computed from the public key, the ID stays the same too. For another account, or when the key
  // cannot be read, a new key is made.
  if (State.Email == email) {
    if (auto k = devicePriv(); k.ok()) dk = blob::DeviceKey{blob::DeviceID(k->public_key), std::move(*k)};
  }
  if (!dk) dk = CV_TRY(blob::NewDeviceKey());
  // The enrolment is made with the account identity's signing key, which ties this device's public
  // key to the account.
  blob::Enrolment en = CV_TRY(blob::Enrol(device, dk->Key.public_key, id.Sign));
  std::string refresh = CV_TRY(c.Enrol(ctx, en.Marshal()));
  // One save for the four names: each save of the secret store costs a full scrypt
  // derivation, and a sign-in that stops half-way is simply repeated.
  CV_TRY(storeIdentity(id));
  CV_TRY(secrets_->Set(kSecretKeyName, sk.String()));
  CV_TRY(secrets_->Set(kDeviceKeyName, crypto::EncodeBase64(dk->Key.seed.view())));
  CV_TRY(secrets_->Set(kRefreshTokenName, refresh));
  CV_TRY(secrets_->Save());
  // A base snapshot left from earlier syncing does not belong to the fresh state built below, so
  // it is removed first. On a first sign-in there is none, hence ENOENT is accepted.
  if (::unlink(paths.Base.c_str()) != 0 && errno != ENOENT) {
    return base::ErrnoError("remove " + paths.Base, errno);
  }
  // Starting from an empty State drops the old version, header, hash, times and conflict count
  // instead of carrying them into the new enrolment.
  engine::State s;
  s.Server = server;
  s.Email = email;
  s.DeviceID = dk->ID;
  s.IdentityGen = gen;
  State = std::move(s);
  client_.emplace(std::move(c));
  return SaveState(paths.State, State);
}

base::Status Engine::storeIdentity(const keys::Identity& id) {
  // {"age": <age secret key>, "seed": <base64>}: written by hand so that the secret texts go
  // only into the secret store.
  std::string age = id.Age.String();
  std::string seed = crypto::EncodeBase64(id.Sign.seed.view());
  // No escaping is done, which holds because neither an age secret key nor base64 text contains
  // quotes or backslashes.
  std::string json = "{\"age\":\"" + age + "\",\"seed\":\"" + seed + "\"}";
  // Only sets the value; the caller must call Save, which lets adopt group it with the other
  // names. The status is kept so that the text buffers are wiped on failure as well.
  auto st = secrets_->Set(kIdentityName, json);
  std::fill(json.begin(), json.end(), '\0');
  std::fill(age.begin(), age.end(), '\0');
  std::fill(seed.begin(), seed.end(), '\0');
  return st;
}

base::Result<keys::Identity> Engine::identity() {
  auto v = secrets_->Get(kIdentityName);
  if (!v.ok()) return base::Wrap(v.error(), "sync identity: {} (run cv sync login)", v.error());
  std::string age_text, seed_text;
  try {
    Json j = Json::parse(*v);
    age_text = j.at("age").get<std::string>();
    seed_text = j.at("seed").get<std::string>();
  } catch (const std::exception& e) {
    return base::Errorf("sync identity: {}", e.what());
  }
  auto age_id = age::X25519Identity::Parse(age_text);
  auto seed = crypto::DecodeBase64(seed_text);
  std::fill(age_text.begin(), age_text.end(), '\0');
  std::fill(seed_text.begin(), seed_text.end(), '\0');
  // The results are checked only after both texts are wiped, so the error path clears them too. An
  // Ed25519 seed is exactly 32 bytes.
  if (!age_id.ok() || !seed.ok() || seed->size() != 32) {
    return base::Errorf("sync identity is corrupt");
  }
  auto kp = crypto::Ed25519FromSeed(*seed);
  std::fill(seed->begin(), seed->end(), 0);
  if (!kp.ok()) return base::Errorf("sync identity is corrupt");
  return keys::Identity{std::move(*age_id), std::move(*kp)};
}

base::Result<crypto::Ed25519KeyPair> Engine::devicePriv() {
  // An enabled device without its key cannot sign refreshes or headers; signing in again makes
  // a new one.
  auto unusable = [] {
    return base::Errorf("this device has no usable sync device key; run cv sync login");
  };
  auto v = lookup(*secrets_, kDeviceKeyName);
  // A failing store is reported as its own error. A missing, undecodable or wrongly sized key
  // instead gets the message that tells the user to sign in again.
  if (!v.ok()) return v.error();
  if (!v->has_value()) return unusable();
  auto seed = crypto::DecodeBase64(**v);
  if (!seed.ok() || seed->size() != 32) return unusable();
  auto kp = crypto::Ed25519FromSeed(*seed);
  std::fill(seed->begin(), seed->end(), 0);
  if (!kp.ok()) return unusable();
  return std::move(*kp);
}

base::Result<client::Client*> Engine::session(const base::Context& ctx) {
  if (!Enabled()) return base::Errorf("sync is not enabled; run cv sync enable");
  if (!client_) client_.emplace(trimSlashes(State.Server));
  // A client that already holds a token is returned as it is, so repeated calls within one command
  // do not refresh again.
  if (!client_->Token.empty()) return &*client_;
  crypto::Ed25519KeyPair key = CV_TRY(devicePriv());
  auto token = lookup(*secrets_, kRefreshTokenName);
  if (!token.ok()) return token.error();
  if (!token->has_value()) {
    return base::Errorf("this device has no sync session; run cv sync login");
  }
  // The time is read once because the same value is both signed and sent; a second reading could
  // differ from the signed one.
  base::Time at = Now();
  auto sig = CV_TRY(blob::SignRefresh(key, **token, at));
  auto st = client_->Refresh(ctx, **token, crypto::ByteView(sig.data(), sig.size()), at);
  if (!st.ok()) {
    return base::Wrap(st.error(), "{} (this device may have been revoked; run cv sync login)",
                      st.error());
  }
  // The pointer refers to the engine's own client and becomes invalid when adopt replaces it or
  // Disable resets it.
  return &*client_;
}

base::Status Engine::Disable() {
  for (auto name : {kIdentityName, kSecretKeyName, kDeviceKeyName, kRefreshTokenName}) {
    (void)secrets_->Delete(name);
  }
  (void)secrets_->Save();
  ::unlink(paths.Base.c_str());
  State = engine::State{};
  client_.reset();
  return SaveState(paths.State, State);
}

base::Result<std::optional<blob::Header>> Engine::lastHeader() const {
  // An empty header means no version has been recorded yet, which is a valid answer; text that
  // fails to parse is an error instead.
  if (State.LastHeader.empty()) return std::optional<blob::Header>();
  return std::optional<blob::Header>(CV_TRY(blob::ParseHeader(State.LastHeader)));
}

base::Result<std::vector<client::Device>> Engine::Devices(const base::Context& ctx) {
  client::Client* c = CV_TRY(session(ctx));
  return c->Devices(ctx);
}

}  // namespace cv::sync::engine
