// What no program an end-to-end test runs may print. Every runner here (run_program, the
// background runner, the terminal runners) hands everything it collects from a program to
// expect_no_secret together with the environment the program ran in, so no test can run a
// program around the check: a test that runs something sees its output only after the check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keplux::test {

// Adds `value` to the secrets of the running test: no program it runs may print it from now
// on. For distinctive values a test plants, such as a scripted gateway's key.
void watch_secret(std::string value);

// The one way to let a program show a secret: while an object lives, output of the running
// test is not checked. Only for a command whose job is to show one on request (the terminal
// interface reveals the saved key when asked); `reason` names that case for the reader.
class SecretsShownOnPurpose {
 public:
  explicit SecretsShownOnPurpose(std::string_view reason);
  ~SecretsShownOnPurpose();
  SecretsShownOnPurpose(const SecretsShownOnPurpose&) = delete;
  SecretsShownOnPurpose& operator=(const SecretsShownOnPurpose&) = delete;
};

// Fails the current test when `output`, printed by a program that ran with the environment
// `env` ("NAME=value" entries), shows
//   - anything shaped like a management key (or its prefix), or a private key's PEM block,
//   - a secret watched by the test,
//   - a key saved in (or recovered into) the private storage `env` points the program at,
//   - a value the program hid from a response and kept only in a private capture there.
void expect_no_secret(std::string_view output, const std::vector<std::string>& env);

}  // namespace keplux::test
