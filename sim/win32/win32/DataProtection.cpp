/*
 * Seals data with AES-256-GCM under a per-account key kept in the store, and opens it again.
 * CryptProtectData lays the whole blob out in one buffer and lets Seal write the ciphertext and
 * tag in place; CryptUnprotectData checks the lengths, picks the account from the flags inside the
 * blob and calls Open. Both sides build the authenticated data through Aad, so a change to the
 * header layout has to be made in both or nothing will open. The one piece of shared state is the
 * corrupt-next flag, guarded by gMutex and cleared by a reset.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "win32/DataProtectionSim.h"
#include "win32/Errors.h"
#include "win32/internal/Call.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

// Blob: magic, flags (4), description length in bytes (4), description (UTF-16), nonce (12),
// ciphertext, tag (16). The account, the magic, the flags, the description and the optional
// entropy are authenticated with the ciphertext.
constexpr char kMagic[4] = {'Z', 'D', 'P', '1'};
constexpr size_t kNonce = 12, kTag = 16, kKey = 32;

std::mutex gMutex;
bool gCorruptNext = false;

// The variable exists only so that its initializer registers the reset callback at program start.
[[maybe_unused]] const bool gRegistered = [] {
  detail::OnReset([] {
    std::lock_guard lock(gMutex);
    gCorruptNext = false;
  });
  return true;
}();

// The account's key, made on first use; empty when it cannot be read or made.
std::vector<uint8_t> AccountKey(const std::string& account) {
  detail::StoreFile file("dpapi/" + account + ".key");
  std::string key;
  // A stored key of exactly 32 bytes is used as it is; content of another size, including none, is
  // replaced by fresh random bytes. The callback returns true only when it made a key. If
  // RAND_bytes fails, key stays empty, which callers notice by its size.
  file.Update([&](std::string& content) {
    if (content.size() == kKey) {
      key = content;
      return false;
    }
    content.assign(kKey, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(content.data()), int(kKey)) != 1) return false;
    key = content;
    return true;
  });
  return {key.begin(), key.end()};
}

// Machine-wide blobs share one key whoever calls; otherwise the key follows the identity current
// at the time of the call.
std::string Account(DWORD flags) {
  return (flags & CRYPTPROTECT_LOCAL_MACHINE) ? "machine" : sim::CurrentIdentity().sid;
}

std::vector<uint8_t> Aad(const std::string& account, const uint8_t* header, size_t headerSize,
                         const DATA_BLOB* entropy) {
  std::vector<uint8_t> aad(account.begin(), account.end());
  // The zero byte marks where the account name ends, so name and header cannot run into each
  // other.
  aad.push_back(0);
  aad.insert(aad.end(), header, header + headerSize);
  // Null and zero-length entropy add nothing, so a blob made with one opens with the other.
  if (entropy && entropy->cbData)
    aad.insert(aad.end(), entropy->pbData, entropy->pbData + entropy->cbData);
  return aad;
}

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The first update has a null output, which is how EVP takes additional data; the second encrypts.
// The ciphertext is as long as the input, and the tag can be fetched only after the final step.
// The 12-byte nonce is GCM's default length, so none is set.
bool Seal(const std::vector<uint8_t>& key, const uint8_t* nonce, const std::vector<uint8_t>& aad,
          const uint8_t* in, size_t size, uint8_t* out, uint8_t* tag) {
  Context ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out, &n, in, int(size)) == 1 &&
         EVP_EncryptFinal_ex(ctx.get(), out + n, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTag), tag) == 1;
}

// The tag is compared in the final step, so it has to be set before that. Until this returns true,
// out may hold unauthenticated bytes that the caller must not hand on.
bool Open(const std::vector<uint8_t>& key, const uint8_t* nonce, const std::vector<uint8_t>& aad,
          const uint8_t* in, size_t size, uint8_t* out, const uint8_t* tag) {
  Context ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  // The control call takes a non-const pointer, hence the copy.
  uint8_t tagCopy[kTag];
  std::memcpy(tagCopy, tag, kTag);
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out, &n, in, int(size)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTag), tagCopy) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + n, &n) == 1;
}

BYTE* LocalCopy(const uint8_t* data, size_t size) {
  auto* out = reinterpret_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size));
  if (out && size) std::memcpy(out, data, size);
  return out;
}

constexpr DWORD kModelledFlags = CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE;

}  // namespace

BOOL CryptProtectData(const DATA_BLOB* in, LPCWSTR description, const DATA_BLOB* entropy,
                      PVOID reserved, PVOID prompt, DWORD flags, DATA_BLOB* out) {
  detail::ApiCall call("CryptProtectData");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!in || !out || (in->cbData && !in->pbData)) return call.FailBool(ERROR_INVALID_PARAMETER);
  if (reserved || prompt || (flags & ~kModelledFlags)) {
    call.Unmodelled("prompt or flags " + std::to_string(flags));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const std::string account = Account(flags);
  const auto key = AccountKey(account);
  if (key.size() != kKey) return call.FailBool(ERROR_CANTWRITE);
  const std::u16string text = detail::FromWide(description);
  const DWORD textBytes = static_cast<DWORD>(text.size() * sizeof(char16_t));
  // With the description "secret" and 6 bytes of data this is 4 + 8 + 12 + 12 + 6 + 16 = 58 bytes,
  // the first 24 of them the header.
  std::vector<uint8_t> blob(sizeof kMagic + 8 + textBytes + kNonce + in->cbData + kTag);
  uint8_t* p = blob.data();
  std::memcpy(p, kMagic, sizeof kMagic);
  std::memcpy(p + 4, &flags, 4);
  std::memcpy(p + 8, &textBytes, 4);
  std::memcpy(p + 12, text.data(), textBytes);
  const size_t headerSize = 12 + textBytes;
  uint8_t* nonce = p + headerSize;
  // A fresh nonce for every blob: repeating one under the same key would break GCM's secrecy and
  // authentication.
  if (RAND_bytes(nonce, int(kNonce)) != 1) return call.FailBool(ERROR_GEN_FAILURE);
  uint8_t* cipher = nonce + kNonce;
  // The header must be complete by now, as Aad reads it from the buffer.
  if (!Seal(key, nonce, Aad(account, p, headerSize, entropy), in->pbData, in->cbData, cipher,
            cipher + in->cbData))
    return call.FailBool(ERROR_GEN_FAILURE);
  {
    // Done after sealing, so the tag no longer matches. The flag is cleared either way and spoils
    // one blob at most.
    std::lock_guard lock(gMutex);
    if (gCorruptNext) cipher[0] ^= 0x01;  // the tag when there is no ciphertext
    gCorruptNext = false;
  }
  out->pbData = LocalCopy(blob.data(), blob.size());
  out->cbData = static_cast<DWORD>(blob.size());
  return call.Return(TRUE);
}

BOOL CryptUnprotectData(const DATA_BLOB* in, LPWSTR* description, const DATA_BLOB* entropy,
                        PVOID reserved, PVOID prompt, DWORD flags, DATA_BLOB* out) {
  detail::ApiCall call("CryptUnprotectData");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!in || !out || (in->cbData && !in->pbData)) return call.FailBool(ERROR_INVALID_PARAMETER);
  if (reserved || prompt || (flags & ~CRYPTPROTECT_UI_FORBIDDEN)) {
    call.Unmodelled("prompt or flags " + std::to_string(flags));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const uint8_t* p = in->pbData;
  const size_t size = in->cbData;
  // 40 bytes is a blob with neither description nor data. Testing the size first keeps the reads
  // of the magic, flags and length inside the input.
  if (size < 12 + kNonce + kTag || std::memcmp(p, kMagic, sizeof kMagic) != 0)
    return call.FailBool(ERROR_INVALID_DATA);
  DWORD blobFlags = 0, textBytes = 0;
  std::memcpy(&blobFlags, p + 4, 4);
  std::memcpy(&textBytes, p + 8, 4);
  // Widened to size_t so that a huge stored length cannot wrap past the check. Once it holds,
  // plainSize cannot underflow: 58 bytes with textBytes 12 leave 58 - 24 - 12 - 16 = 6.
  if (textBytes % 2 || size < 12 + size_t{textBytes} + kNonce + kTag)
    return call.FailBool(ERROR_INVALID_DATA);
  const size_t headerSize = 12 + textBytes;
  const size_t plainSize = size - headerSize - kNonce - kTag;
  // The blob's own flags decide between the machine and the account key, not the flags passed in.
  const std::string account = Account(blobFlags);
  const auto key = AccountKey(account);
  if (key.size() != kKey) return call.FailBool(ERROR_INVALID_DATA);
  // The spare byte keeps the buffer non-empty when there is no plaintext; a null output would make
  // EVP take the input as additional data.
  std::vector<uint8_t> plain(plainSize + 1);
  const uint8_t* nonce = p + headerSize;
  if (!Open(key, nonce, Aad(account, p, headerSize, entropy), nonce + kNonce, plainSize,
            plain.data(), nonce + kNonce + plainSize))
    return call.FailBool(ERROR_INVALID_DATA);
  if (description) {
    // LPTR zeroes the memory, so the extra WCHAR is already the terminator.
    auto* text = reinterpret_cast<LPWSTR>(LocalAlloc(LPTR, textBytes + sizeof(WCHAR)));
    std::memcpy(text, p + 12, textBytes);
    *description = text;
  }
  out->pbData = LocalCopy(plain.data(), plainSize);
  out->cbData = static_cast<DWORD>(plainSize);
  return call.Return(TRUE);
}

namespace sim {
// Stays pending through calls that fail before sealing.
void CorruptNextBlob() {
  std::lock_guard lock(gMutex);
  gCorruptNext = true;
}
}  // namespace sim

}  // namespace win32
