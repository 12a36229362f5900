// What tests above platform/ need of the system they run on: a folder of
// their own, the process's memory, and on POSIX child processes that drop
// root's rights or limit file sizes. Tests only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orb::test {

// A new, empty folder beneath the system's temporary folder whose name
// begins with `prefix`; never one that was there before. The caller
// removes it.
std::string MakeTempFolder(const std::string& prefix);

// Starts a fresh measure of the peak of resident memory and returns the
// level it counts from, in bytes; -1 when unknown. Windows keeps its peak
// for the process's life: the level is then the memory in use now, so a
// growth counted from it is never smaller than the real one.
long long StartPeakResident();
// The peak of resident memory since StartPeakResident, in bytes; -1 when
// unknown.
long long PeakResident();

// The calling thread's name as the system shows it; empty when unknown.
std::string ThisThreadName();
// The calling thread's scheduling priority: higher runs first (POSIX: the
// nice value negated; Windows: the thread's priority level).
int ThisThreadPriority();

#ifndef _WIN32
// The cases that test POSIX itself (file modes as another user, file size
// limits) run in a child process.
bool RunsAsRoot();
// Runs `body` in a child process and returns its result: 0 or 1 from the
// body, -1 when the child did not end by itself. The body may use only what
// survives a fork: no threads of the parent.
int InChild(const std::function<int()>& body);
// The same as the user nobody; 77 when the rights could not be dropped.
int AsNobody(const std::function<int()>& body);
// In a child: files may grow to `bytes` at most; a write past it fails
// (EFBIG) instead of ending the process.
void LimitFileSize(std::uint64_t bytes);
// A FIFO at `path`; false when none could be made.
bool MakeFifo(const std::string& path);
// Sets the process's file creation mask; returns the one it had.
unsigned SetFileCreationMask(unsigned mask);
// The permission bits of `path` (0777 at most); -1 when it cannot be looked at.
int PermissionBits(const std::string& path);
#endif

}  // namespace orb::test
