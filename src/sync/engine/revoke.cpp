// Revoking a device: the server stops accepting it, and the account identity is replaced so
// that what is pushed from now on is encrypted to a key the lost device never had.

#include "sync/blob/device.h"
#include "sync/engine/engine.h"

namespace cv::sync::engine {

base::Status Engine::Revoke(const base::Context& ctx, const std::string& device_id,
                            const std::string& password) {
  client::Client* c = CV_TRY(session(ctx));
  // The current device is refused because its own session and device key are needed to carry out
  // the rotation below.
  if (device_id == State.DeviceID) {
    return base::Errorf("this is the current device; revoke it from another one");
  }
  std::string sk_text = CV_TRY(secrets_->Get(kSecretKeyName));
  keys::SecretKey sk = CV_TRY(keys::ParseSecretKey(sk_text));
  client::Account acct = CV_TRY(c->GetAccount(ctx));
  auto params = keys::ParseKDFParams(acct.KDFParams);
  if (!params.ok()) return base::Wrap(params.error(), "server sent bad kdf params: {}", params.error());
  if (auto st = CheckParams(*params); !st.ok()) {
    return base::Wrap(st.error(), "server sent bad kdf params: {}", st.error());
  }
  keys::KEK kek = CV_TRY(keys::DeriveKEK(password, *params, sk));
  keys::Wrapped w = CV_TRY(keys::ParseWrapped(acct.WrappedByKEK));
  // The unwrapped identity is discarded: success only proves that the password and Secret Key are
  // right before anything changes. The same KEK later wraps the new identity, so the password
  // stays valid.
  if (auto id = keys::Unwrap(w, kek); !id.ok()) {
    return base::Wrap(id.error(), "{}; nothing was changed", id.error());
  }
  // Syncing first brings the local vault and State.LastVersion up to date, since the re-encrypted
  // snapshot and its header are built on them.
  if (auto r = Sync(ctx); !r.ok()) {
    return base::Wrap(r.error(), "sync before revoke: {}", r.error());
  }
  CV_TRY(c->Revoke(ctx, device_id));

  keys::Identity fresh = CV_TRY(keys::NewIdentity());
  keys::RecoveryCode code = CV_TRY(keys::NewRecoveryCode());
  keys::Wrapped by_kek = CV_TRY(keys::Wrap(fresh, kek));
  keys::Wrapped by_code = CV_TRY(keys::WrapRecovery(fresh, code));
  blob::Snapshot snap = CV_TRY(localSnapshot());
  crypto::Bytes b = CV_TRY(blob::Encrypt({fresh.Recipient()}, snap));
  crypto::Ed25519KeyPair device_key = CV_TRY(devicePriv());
  // The header continues the existing chain from the last version and hash, signed by the
  // unchanged device key.
  blob::Header h = CV_TRY(blob::NewHeaderFrom(State.LastVersion, State.LastHash, b,
                                              State.DeviceID, device_key, Now()));
  // The device keeps its key but needs a new enrolment, as the earlier one was signed by the
  // identity being replaced.
  blob::Enrolment en = CV_TRY(blob::Enrol(hostname(), device_key.public_key, fresh.Sign));

  client::RotateRequest req;
  req.WrappedByKEK = by_kek.Marshal();
  req.WrappedByRecovery = by_code.Marshal();
  const auto& vk = fresh.VerifyKey();
  req.VerifyKey.assign(vk.begin(), vk.end());
  req.Recipient = fresh.Recipient().String();
  req.Enrolment = en.Marshal();
  req.Header = h.Marshal();
  req.Blob = b;
  // Until this call succeeds, the secret store and State still hold the old identity, so a refused
  // rotation leaves them matching the server. Afterwards the generation goes up by one, for
  // example from 1 to 2.
  CV_TRY(c->Rotate(ctx, State.LastVersion, req));

  CV_TRY(storeIdentity(fresh));
  CV_TRY(secrets_->Save());
  State.IdentityGen += 1;
  recordVersion(b, h);
  CV_TRY(saveBase(fresh, snap));
  CV_TRY(SaveState(paths.State, State));
  RotatedRecoveryCode = code.String();
  return base::Ok();
}

}  // namespace cv::sync::engine
