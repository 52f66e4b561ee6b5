// Messages, the progress bar and the activity indicator, and Ctrl-C.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "tool.h"

namespace tivtool {

volatile sig_atomic_t g_interrupted = 0;
bool g_tty = false;
bool g_quiet = false;
std::string g_task;

namespace {

int g_spin = 0;
int g_lastPercent = -1;

}  // namespace

void ClearBar() {
  if (g_tty && (g_lastPercent >= 0 || g_spin > 0)) fprintf(stderr, "\r\033[K");
  g_lastPercent = -1;
  g_spin = 0;
}

void Message(const char *fmt, ...) {
  ClearBar();
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "tiv: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
}

void Warn(const char *fmt, ...) {
  if (g_quiet) return;
  ClearBar();
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "tiv: warning: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
}

namespace {

void TIV_CALL OnProgress(int percent, int) {
  if (!g_tty || g_quiet) return;
  percent = std::clamp(percent, 0, 100);
  if (percent == g_lastPercent) return;
  g_lastPercent = percent;
  int filled = percent * 30 / 100;
  fprintf(stderr, "\r%-32.32s [%.*s%*s] %3d%%", g_task.c_str(), filled, "==============================", 30 - filled, "",
          percent);
  fflush(stderr);
}


// The abort callback is asked regularly by every long operation: it answers
// Ctrl-C and drives an activity indicator where no percentage is reported.
int TIV_CALL OnAbortQuestion(int) {
  if (g_interrupted) return 1;
  if (g_tty && !g_quiet && g_lastPercent < 0) {
    // Questions come every few rows; the indicator moves ten times a second.
    static long lastMs = -1000;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long ms = now.tv_sec * 1000L + now.tv_nsec / 1000000L;
    if (ms - lastMs >= 100) {
      lastMs = ms;
      static const char spin[] = "|/-\\";
      fprintf(stderr, "\r%-32.32s %c", g_task.c_str(), spin[g_spin++ % 4]);
      fflush(stderr);
    }
  }
  return 0;
}

void OnSigint(int) { g_interrupted = 1; }

}  // namespace

void InstallCallbacks() {
  g_tty = isatty(2);
  SetProgressFunc(OnProgress);
  SetAbortFunc(OnAbortQuestion);
  struct sigaction sa {};
  sa.sa_handler = OnSigint;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace tivtool
