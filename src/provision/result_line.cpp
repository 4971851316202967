/*
 * Joins a word and its fields into one line; only values are quoted, so word and keys go out
 * unchanged.
 */
#include "provision/result_line.hpp"

#include "base/quote.hpp"

namespace vesk::provision {

std::string resultLine(std::string_view word, std::initializer_list<ResultField> fields) {
  std::string line(word);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    line += base::quote_field(value);
  }
  line += '\n';
  return line;
}

}  // namespace vesk::provision
