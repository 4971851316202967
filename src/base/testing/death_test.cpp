/*
 * Splits the emulator command from the environment at whitespace, afresh on each call, and joins
 * the words with single spaces for messages.
 */
#include "base/testing/death_test.hpp"

#include <cstdlib>
#include <sstream>

namespace vesk::base::testing {

std::vector<std::string> emulator_command() {
  std::vector<std::string> words;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing sets it
  if (const char* emulator = std::getenv("VESK_TEST_EMULATOR")) {
    std::istringstream in(emulator);
    for (std::string word; in >> word;) words.push_back(word);
  }
  // An unset or blank variable gives no words.
  return words;
}

std::string emulator_text() {
  std::string text;
  for (const std::string& word : emulator_command()) text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace vesk::base::testing
