#include "observe/warnings.hpp"

#include <gtest/gtest.h>

#include "base/testing/buffer_writer.hpp"
#include "observe/testing/scripted_snapd.hpp"

namespace vesk::observe {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The texts are pasted in without escaping, so a message holding a quote or backslash would break
// the JSON.
std::string warning(const std::string& message, const std::string& firstAdded,
                    const std::string& lastAdded = "2024-05-01T12:00:00Z") {
  return R"({"message":")" + message + R"(","first-added":")" + firstAdded + R"(","last-added":")" +
         lastAdded + R"(","expire-after":"672h0m0s"})";
}

TEST(Warnings, EachIsPrintedOnceForTheObserversLife) {
  const std::string t1 = "2024-05-01T10:00:00.5Z";
  const std::string long_message(300, 'm');
  SnapdState first = seeded();
  first.warnings = "[" + warning("A", t1) + "," + warning("B", t1) + "," +
                   warning("A", t1, "2024-05-01T13:00:00Z") + "]";
  ScriptedSnapd snapd({first});
  base::testing::BufferWriter out;
  Observer observer = New(snapd.client(), {WithInterval(1ms), WithOutput(out)});

  const auto run1 = traceRun(observer, out, after(2)).observations;
  EXPECT_EQ(run1[0].lines,
            stamped(run1[0].snapshot, {"[T] Snapd has installed initial applications",
                                       "[T] Snapd warning: A", "[T] Snapd warning: B"}));
  EXPECT_EQ(run1[1].lines, std::vector<std::string>{});

  // A later run of the same observer: repeats and drops stay silent; a warning raised anew
  // (new first-added time, also the same instant in another zone) is new.
  SnapdState later = seeded();
  later.warnings =
      "[" + warning("B", t1, "2024-05-01T14:00:00Z") + "," + warning("A", "2024-05-01T11:00:00Z") +
      "," + warning("B", "2024-05-01T12:00:00.5+02:00") + "," + warning(long_message, t1) + "]";
  snapd.play({later});
  const auto run2 = traceRun(observer, out, after(1)).observations;
  EXPECT_EQ(run2[0].lines,
            stamped(run2[0].snapshot, {"[T] Snapd warning: A", "[T] Snapd warning: B",
                                       "[T] Snapd warning: " + std::string(200, 'm') + "..."}));
}

TEST(Warnings, KeyIsMessageAndFirstAddedInItsOwnZone) {
  const auto w = [](const std::string& message, const std::string& firstAdded) {
    api::Warning out;
    out.Message = message;
    out.FirstAdded = base::parse_rfc3339(firstAdded).value();
    out.LastAdded = base::parse_rfc3339("2030-01-01T00:00:00Z").value();
    return out;
  };
  using namespace std::string_literals;
  // The literal is split because "\02024" would be read as the octal escape \020 followed by "24".
  // The s suffix covers both joined parts and keeps the text after the zero byte. The fraction
  // .120 becomes .12.
  EXPECT_EQ(warningKey(w("disk", "2024-05-01T10:00:00.120+02:00")),
            "disk\0"s
            "2024-05-01T10:00:00.12+02:00");
  EXPECT_EQ(warningKey(w("disk", "2024-05-01T08:00:00Z")),
            "disk\0"s
            "2024-05-01T08:00:00Z");
}

TEST(Warnings, CriticalLabelForAConfiguredPhraseInAnyCase) {
  Snapshot s;
  s.Time = base::Instant::now();
  const auto line = [&](const std::string& message,
                        std::span<const std::string_view> phrases = kCriticalWarningPhrases) {
    api::Warning w;
    w.Message = message;
    return formatWarningLine(s, w, phrases);
  };
  const auto at = [&s](std::string_view text) { return base::stamped(s.Time.wall, text); };
  EXPECT_TRUE(kCriticalWarningPhrases.empty());
  EXPECT_EQ(line("Disk Full"), at("Snapd warning: Disk Full"));

  const std::string_view phrases[] = {"größe überschritten"};
  EXPECT_EQ(line("Quota: GRÖßE ÜBERSCHRITTEN!", phrases),
            at("Snapd warning [CRITICAL]: Quota: GRÖßE ÜBERSCHRITTEN!"));
  EXPECT_EQ(line("Größe ok", phrases), at("Snapd warning: Größe ok"));
  EXPECT_FALSE(warningIsCritical("größe\xff überschritten", phrases));
}

}  // namespace
}  // namespace vesk::observe
