#pragma once
// The serial register's password at rest: Windows keeps it encrypted for the account
// (DPAPI), Linux in files that only their owner can read. Typed without echo either way.
#include <string>

namespace Platform {

// Whether ProtectSecret/UnprotectSecret work here (Windows only).
bool SecretProtectionAvailable();

// Encrypts `secret` for the current user, or with `machine` for any account of this computer
// (a service account); `blob` is the encrypted bytes. False: `error` says why.
bool ProtectSecret(const std::string& secret, bool machine, std::string& blob, std::string& error);
bool UnprotectSecret(const std::string& blob, std::string& secret, std::string& error);

// Why a file holding a secret is open to more than the account running the tool ("group or
// others may read it", "it belongs to another user ..."; `otherOwner` set for the latter);
// empty when only that account can read it. Windows: always empty (the check is Linux's rule).
std::string SecretFileExposure(const std::string& path, bool& otherOwner);

// Reads one line without echo when standard input is a terminal (the prompt on standard
// error), otherwise the first line of standard input; the line break is not kept.
bool ReadSecretLine(const std::string& prompt, std::string& secret);

// Gives the file at `path` the new contents `text` in one step: written to a temporary file
// beside it, with the file's own permissions, on disk, then swapped in for it.
bool ReplaceFileContents(const std::string& path, const std::string& text, std::string& error);

// Standard base64 (RFC 4648, with padding); false for text that is not.
std::string Base64Encode(const std::string& bytes);
bool Base64Decode(const std::string& text, std::string& bytes);

}  // namespace Platform
