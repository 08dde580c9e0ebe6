// The stub of the sample setup program: the part of an installer that runs
// first. The sample's archive is appended to this program's image.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  // The demo builds the command beside this program.
  const std::string self = argc > 0 ? argv[0] : "sample-setup";
  const size_t slash = self.find_last_of("/\\");
  const std::string directory = slash == std::string::npos ? "" : self.substr(0, slash + 1);
#ifdef _WIN32
  const char* command = "unpack7z.exe";
#else
  const char* command = "unpack7z";
#endif
  std::puts("Sample setup program. Its payload is the 7z archive appended to this file;");
  std::printf("extract it with:  %s%s %s DEST\n", directory.c_str(), command, self.c_str());
  return 0;
}
