/*
 * Maps download modes to their argument texts and back through one table, and decides which mode
 * turns failed jobs into an error of the run.
 */
#include "model/mode.h"

#include <string>

namespace ad {

namespace {

struct ModeName {
  Mode::Value value;
  std::string_view text;
};

// parse and name both search this table, so a new mode needs a row here.
constexpr ModeName kModeNames[] = {
    {Mode::Xbrl, "xbrl"},
    {Mode::Sgml, "sgml"},
    {Mode::Metadata, "metadata"},
    {Mode::Range, "range"},
    {Mode::Submission, "submission"},
};

}  // namespace

Result<Mode> Mode::parse(std::string_view text) {
  for (const auto& m : kModeNames) {
    if (m.text == text) return Mode(m.value);
  }
  return Error("unknown download mode: " + std::string(text));
}

std::string_view Mode::name() const {
  for (const auto& m : kModeNames) {
    if (m.value == value_) return m.text;
  }
  // Reached only for a value without a row.
  return {};
}

std::optional<Error> Mode::failed_jobs_error() const {
  if (value_ != Xbrl) return std::nullopt;
  return Error("one or more XBRL downloads failed");
}

}  // namespace ad
