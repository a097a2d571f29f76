// The process entry: run the dispatcher and turn its result into the exit
// status. Every command's failure arrives here as one sentence.
#include <cstdio>

#include "cmd/quorvane/harden.hpp"
#include "cmd/quorvane/run.hpp"

int main(int argc, char** argv) {
  quorvane::hardenProcess();

  auto result = quorvane::run(argc, argv);
  if (!result) {
    std::fputs(result.error().message.c_str(), stderr);
    std::fputc('\n', stderr);
    return 1;
  }
  return 0;
}
