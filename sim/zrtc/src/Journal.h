#pragma once

#include <string>

namespace zrtcimpl {

// One line per recorded call, read by the control side.
void JournalLine(std::string line);
std::string JournalText();
void ClearJournal();

// Records the raw bytes of the last record a function was given.
void KeepRecord(const char* function, const void* data, size_t size);
std::string LastRecord(const std::string& function);

// Fault injection: true when this call of `function` must fail.
bool ShouldFail(const char* function);
void FailNext(const std::string& function, int count, int after);

// Masks a secret for the journal: "***" when set, "" when empty.
std::string Mask(const char* secret);

}  // namespace zrtcimpl
