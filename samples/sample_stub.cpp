// The stub of the sample setup program: the part of an installer that runs
// first. The sample's archive is appended to this program's image.
#include <cstdio>

int main() {
  std::puts("Sample setup program. Its payload is the 7z archive appended to this file;");
  std::puts("extract it with:  unpack7z sample-setup SAMPLE-DEST");
  return 0;
}
