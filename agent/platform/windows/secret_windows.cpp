// The Windows data-protection store (DPAPI) as the key store (kind "dpapi").
//
// CryptProtectData seals the master key for the signed-in Windows user; the
// blob opens only for that user (on any of their computers with a roaming
// profile) and only with the same extra entropy, `keySealContext`. No
// description, no prompt settings, and CRYPTPROTECT_UI_FORBIDDEN: the store
// never shows anything. The store hands back buffers it allocated; they are
// freed here, and an opened key is wiped before its buffer goes back.
#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <span>
#include <string>
#include <vector>

#include "../../encoding.h"
#include "../../json.h"
#include "../secret.h"
#include "utf16_windows.h"

namespace vq::platform {

namespace {

constexpr const char* kKind = "dpapi";
constexpr const char* kRefusedHint = " (was this config copied from another Windows account?)";

// `bytes` as the store's length-and-pointer blob; an empty buffer has no
// pointer. The store only reads an input blob.
DATA_BLOB blobOf(std::span<const uint8_t> bytes) {
  DATA_BLOB b{};
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = bytes.empty() ? nullptr : const_cast<BYTE*>(bytes.data());
  return b;
}

// A blob the store allocated, freed with LocalFree; wiped first when it
// held key material.
class StoreBuffer {
 public:
  explicit StoreBuffer(bool secret) : secret_(secret) {}
  ~StoreBuffer() {
    if (blob.pbData == nullptr) return;
    if (secret_) ::SecureZeroMemory(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
  }
  StoreBuffer(const StoreBuffer&) = delete;
  StoreBuffer& operator=(const StoreBuffer&) = delete;

  std::span<const uint8_t> bytes() const { return {blob.pbData, blob.cbData}; }

  DATA_BLOB blob{};

 private:
  bool secret_;
};

// Errors of the store's local service (LSA) being out of reach rather than
// of the store refusing: the key is not in doubt, the place is wrong (a
// process without the user's logon, for example).
bool unreachable(DWORD code) {
  switch (code) {
    case RPC_S_SERVER_UNAVAILABLE:
    case RPC_S_CALL_FAILED:
    case RPC_S_CALL_FAILED_DNE:
    case RPC_S_UNKNOWN_IF:
    case EPT_S_NOT_REGISTERED:
    case ERROR_SERVICE_NOT_ACTIVE:
      return true;
    default:
      return false;
  }
}

// "dpapi: <the system's sentence><hint>", with the system's error as cause.
Error storeError(DWORD code, const char* hint = "") {
  const std::string reason = win::errorText(code);
  const Error cause =
      unreachable(code) ? Error::wrap(reason, errStoreUnreachable) : Error::make(reason);
  return Error::wrap(std::string(kKind) + ": " + reason + hint, cause);
}

}  // namespace

const Error errStoreUnreachable = Error::make("the key store could not be reached");

const char* keyStoreKind() { return kKind; }

const char* unreachableStoreAdvice() {
  return "run the pass as the signed-in Windows user who set up the backup";
}

// The data-protection store is part of Windows: it is never missing.
const char* missingStoreAdvice() { return "sign in to Windows with your own account"; }

// DPAPI is in-process; there is no bus to find.
void findSessionBus() {}

Result<SealedKey> sealKey(const SecretBytes& master) {
  DATA_BLOB plain = blobOf(master.span());
  DATA_BLOB entropy = blobOf(bytesOf(keySealContext));
  StoreBuffer sealed(false);
  if (!::CryptProtectData(&plain, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &sealed.blob)) {
    return storeError(::GetLastError());
  }
  return SealedKey{kKind, base64Encode(sealed.bytes())};
}

Result<SecretBytes> openKey(std::string_view kind, std::string_view blob) {
  if (kind != kKind) return Error::make("unknown key store " + quoted(kind));
  auto bytes = base64Decode(blob);
  if (!bytes || bytes->empty()) return Error::make(std::string(kKind) + ": stored key is damaged");
  DATA_BLOB in = blobOf(*bytes);
  DATA_BLOB entropy = blobOf(bytesOf(keySealContext));
  StoreBuffer opened(true);
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &opened.blob)) {
    return storeError(::GetLastError(), kRefusedHint);
  }
  return SecretBytes(opened.bytes());
}

}  // namespace vq::platform
