#pragma once

#include <memory>
#include <string>

// The private GNOME Keyring that scripts/with-keyring runs, handled as its
// user would: its login keyring locked and unlocked again with its password,
// no prompt involved. Each call gives what went wrong, or nothing.
namespace qm::testing_support {

std::string lockLoginKeyring();
std::string unlockLoginKeyring();

// Stands in for the desktop's keyring prompter on the session bus: a prompt
// the keyring would show reaches this object instead, which counts it and
// refuses it.
class PromptCounter {
 public:
  PromptCounter();
  ~PromptCounter();
  PromptCounter(const PromptCounter&) = delete;
  PromptCounter& operator=(const PromptCounter&) = delete;

  // What went wrong taking the prompter's name, or nothing.
  [[nodiscard]] const std::string& problem() const;
  [[nodiscard]] int prompts() const;

  struct Bus;

 private:
  std::unique_ptr<Bus> bus_;
};

}  // namespace qm::testing_support
