#pragma once

#include <string>

#include "base/result.h"
#include "config/config.h"
#include "keys/keys.h"
#include "printjob/watcher.h"
#include "trayui/bridge.h"
#include "worker/agent.h"
#include "wsclient/wsclient.h"

namespace qm::worker {

// One job from the cloud: verifies and opens the document, keeps a copy in
// the named save folder, prints it on the named printer, and answers with the
// outcome the cloud gets back. The ciphertext is moved out of job; the other
// fields are left as they were. The decrypted scratch file in the data
// directory never outlives the call. A print the spooler took counts as a
// success; the watcher then follows it to its final state.
JobResult handleJob(const std::string& shopPublicKey, const keys::KeyPair& keyPair, const config::Config& config,
                    wsclient::ServerMessage& job, trayui::Bridge& bridge, printjob::JobWatcher& watcher);

// Securely deletes the decrypted document a job cut short (a crash, Quit or
// a restart mid-job) left in the data directory; a failure is logged.
void wipeLeftoverScratch(const std::string& dataDir);

// The document of job, verified and opened. The base64 ciphertext, the
// largest part of the message, is moved out of job and its buffer becomes
// the document's; the other fields are left as they were.
Result<std::string> openDocument(const std::string& shopPublicKey, const keys::KeyPair& keyPair,
                                 wsclient::ServerMessage& job);

}  // namespace qm::worker
