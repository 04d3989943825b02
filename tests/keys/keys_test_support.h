#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qm::keys::test {

// True in the run under scripts/with-keyring; every other run has no
// Secret Service, so sealing keeps its key in the key file.
bool withSecretService();

// The version byte of blobs this run seals.
unsigned char sealingVersion();

// This run's throwaway HOME; fresh processes of a test share it.
const std::string& testHome();

// Where this run's key file lives (XDG_STATE_HOME is set under testHome()).
std::string keyFilePath();

// What a shell command prints on standard output.
std::string run(const std::string& command);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view data);

// A well-formed blob of the given version sealed under a random key that
// neither key store holds.
std::string sealUnderForeignKey(unsigned char version, std::string_view plain);

// The same under the given 32-byte key.
std::string sealUnderKey(unsigned char version, std::string_view key, std::string_view plain);

// Runs body in a new process of this test binary, where no key is cached
// and nothing is logged yet. body returns what went wrong, or nothing.
// Code of the test before this call runs again in the new process, so keep
// it free of effects.
void inFreshProcess(const std::function<std::string()>& body);

}  // namespace qm::keys::test
