/*
 * Passes plain and hostile identity headers to printFinalBanner and checks both parts of what it
 * prints. In the banner, control characters must appear as visible escapes; in the DONE line, a
 * value that could break the key=value form must also be quoted. The helper captures standard
 * output, and the test compares the banner exactly before matching what follows it.
 */
#include "provision/payload_assembly.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vesk::provision {
namespace {

// What printFinalBanner writes on standard output for an assertion with these headers.
std::string finalBanner(std::map<std::string, std::string> headers) {
  observe::Snapshot last;
  last.Serial = std::make_shared<const api::SerialAssertion>(
      api::SerialAssertion{.Raw = "", .Headers = std::move(headers)});
  ::testing::internal::CaptureStdout();
  printFinalBanner("basic", last);
  return ::testing::internal::GetCapturedStdout();
}

TEST(FinalBanner, SnapdsIdentityCannotSteerTheConsoleOrForgeTheDoneLine) {
  const struct {
    std::string serial, brand, model;
    std::string shown;  // the three banner lines
    std::string done;   // the os-serial value
  } cases[] = {
      {"VSK-7Q4M-0001", "vesk", "vesk-gateway-one",
       "  OS-Serial: VSK-7Q4M-0001\n  Brand:     vesk\n  Model:     vesk-gateway-one\n",
       "VSK-7Q4M-0001"},
      {"VSK 0001 result=incomplete", "vesk", "m",
       "  OS-Serial: VSK 0001 result=incomplete\n  Brand:     vesk\n  Model:     m\n",
       R"("VSK 0001 result=incomplete")"},
      {"VSK-0001\nDONE flow=basic version=1.2.0 result=registered os-serial=forged",
       "b\x1b[2J\x1b[H", "m\x1b]0;owned\x07",
       "  OS-Serial: VSK-0001\\nDONE flow=basic version=1.2.0 result=registered os-serial=forged\n"
       "  Brand:     b\\x1b[2J\\x1b[H\n  Model:     m\\x1b]0;owned\\a\n",
       R"("VSK-0001\nDONE flow=basic version=1.2.0 result=registered os-serial=forged")"},
  };
  for (const auto& c : cases) {
    const std::string out =
        finalBanner({{"serial", c.serial}, {"brand-id", c.brand}, {"model", c.model}});
    const std::string head =
        "\n+--------------------------------------+\n"
        "|        Provisioning complete         |\n"
        "+--------------------------------------+\n\n" +
        c.shown + "\n";
    // Fatal on a mismatch, because substr below throws when the output is shorter than the
    // expected head.
    ASSERT_TRUE(out.starts_with(head)) << out;
    const std::string done = out.substr(head.size());
    // The end time differs on each run, so only its form is checked. regex_match must consume the
    // whole remainder and "." does not match a newline, so a forged second line fails here.
    const std::regex line(
        "DONE flow=basic version=1\\.2\\.0 result=registered os-serial=(.*) "
        "ended=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(done, m, line)) << done;
    EXPECT_EQ(m[1].str(), c.done);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk::provision
