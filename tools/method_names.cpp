#include "method_names.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "folder/coder_stages.h"

namespace unpack7z_tool {
namespace {

using unpack7z::MethodId;

struct KnownMethod {
  MethodId Id;
  const char* Name;
};

// Ids as the 7z header stores them. Codecs first, then filters, then the
// rest, so the list of supported methods reads in that order.
constexpr KnownMethod kKnownMethods[] = {
    {0x030101, "LZMA"},
    {0x21, "LZMA2"},
    {0x030401, "PPMd"},
    {0x040202, "BZip2"},
    {0x040108, "Deflate"},
    {0x040109, "Deflate64"},
    {0x03030103, "BCJ"},
    {0x0303011B, "BCJ2"},
    {0x03030205, "PPC"},
    {0x03030401, "IA64"},
    {0x03030501, "ARM"},
    {0x03030701, "ARMT"},
    {0x03030805, "SPARC"},
    {0x0A, "ARM64"},
    {0x0B, "RISCV"},
    {0x03, "Delta"},
    {0x020302, "Swap2"},
    {0x020304, "Swap4"},
    {0x00, "Copy"},
    {0x06F10701, "7zAES"},
};

constexpr MethodId kLzma = 0x030101;
constexpr MethodId kLzma2 = 0x21;
constexpr MethodId kDelta = 0x03;
constexpr MethodId kPpmd = 0x030401;

std::string SizeText(uint64_t bytes) {
  char text[32];
  if (bytes % (1u << 20) == 0)
    std::snprintf(text, sizeof text, "%" PRIu64 "m", bytes >> 20);
  else if (bytes % (1u << 10) == 0)
    std::snprintf(text, sizeof text, "%" PRIu64 "k", bytes >> 10);
  else
    std::snprintf(text, sizeof text, "%" PRIu64 "b", bytes);
  return text;
}

}  // namespace

std::string MethodName(MethodId id) {
  for (const auto& method : kKnownMethods)
    if (method.Id == id) return method.Name;
  char text[40];
  std::snprintf(text, sizeof text, "method 0x%" PRIX64, static_cast<uint64_t>(id));
  return text;
}

std::string CoderDescription(const unpack7z::CoderInfo& coder) {
  std::string text = MethodName(coder.Method);
  const auto& p = coder.Properties;
  if (coder.Method == kLzma && p.size() >= 5) {
    const uint64_t dictionary =
        uint64_t{p[1]} | uint64_t{p[2]} << 8 | uint64_t{p[3]} << 16 | uint64_t{p[4]} << 24;
    text += ':';
    text += SizeText(dictionary);
  } else if (coder.Method == kLzma2 && p.size() >= 1 && p[0] <= 40) {
    const uint64_t dictionary =
        p[0] == 40 ? 0xFFFFFFFFu : (uint64_t{2} | (p[0] & 1u)) << (p[0] / 2 + 11);
    text += ':';
    text += SizeText(dictionary);
  } else if (coder.Method == kPpmd && p.size() == 5) {
    // As 7zz names it: the order, then the model memory.
    const uint64_t memory =
        uint64_t{p[1]} | uint64_t{p[2]} << 8 | uint64_t{p[3]} << 16 | uint64_t{p[4]} << 24;
    text += ":o" + std::to_string(p[0]) + ':' + SizeText(memory);
  } else if (coder.Method == kDelta && p.size() >= 1 && p[0] != 0) {
    text += ':';
    text += std::to_string(p[0] + 1);
  }
  return text;
}

std::string FolderMethods(const unpack7z::Folder& folder) {
  // The header lists the coder that produces the folder's output first;
  // 7zz shows the chain the other way round (filter first: "BCJ LZMA:16m").
  std::string text;
  for (size_t i = folder.Coders.size(); i-- > 0;) {
    if (!text.empty()) text += ' ';
    text += CoderDescription(folder.Coders[i]);
  }
  return text;
}

bool IsSupported(MethodId id) { return unpack7z::FindCoderMethod(id) != nullptr; }

bool IsEncryption(MethodId id) { return id == 0x06F10701; }

std::string SupportedMethodsText() {
  std::vector<const char*> names;
  for (const auto& method : kKnownMethods)
    if (IsSupported(method.Id)) names.push_back(method.Name);
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace unpack7z_tool
