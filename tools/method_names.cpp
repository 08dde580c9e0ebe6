#include "method_names.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "lzma/lzma2_decoder.h"
#include "common/byte_order.h"
#include "folder/coder_methods.h"

namespace unpack7z_tool {
namespace {

using unpack7z::MethodId;
using unpack7z::kMethodNames;

// Uses the largest unit that divides exactly, so nothing is rounded: 16777216 gives "16m", 65536
// gives "64k" and 1500 gives "1500b".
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
  for (const auto& method : kMethodNames)
    if (method.Id == id) return method.Name;
  char text[40];
  std::snprintf(text, sizeof text, "method 0x%" PRIX64, static_cast<uint64_t>(id));
  return text;
}

std::string CoderDescription(const unpack7z::CoderInfo& coder) {
  std::string text = MethodName(coder.Method);
  const auto& p = coder.Properties;
  if (coder.Method == unpack7z::kMethodLzma && p.size() >= 5) {
    const uint64_t dictionary = unpack7z::LoadLittleEndian32(p.data() + 1);
    text += ':';
    text += SizeText(dictionary);
  } else if (coder.Method == unpack7z::kMethodLzma2 && p.size() >= 1 &&
             unpack7z::Lzma2DictionarySize(p[0]) != 0) {
    text += ':';
    text += SizeText(unpack7z::Lzma2DictionarySize(p[0]));
  } else if (coder.Method == unpack7z::kMethodPpmd && p.size() == 5) {
    // As 7zz names it: the order, then the model memory.
    const uint64_t memory = unpack7z::LoadLittleEndian32(p.data() + 1);
    text += ":o" + std::to_string(p[0]) + ':' + SizeText(memory);
  } else if (coder.Method == unpack7z::kMethodDelta && p.size() >= 1 && p[0] != 0) {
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

bool IsEncryption(MethodId id) { return id == unpack7z::kMethodAes; }

std::string SupportedMethodsText() {
  std::vector<const char*> names;
  for (const auto& method : kMethodNames)
    if (IsSupported(method.Id)) names.push_back(method.Name);
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // Three names come out as "A, B and C": only the last one is joined by "and".
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace unpack7z_tool
