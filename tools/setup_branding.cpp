#include "setup_branding.h"

#include <algorithm>

namespace unpack7z_tool {
namespace {

// US English, and its Unicode string table ("040904B0").
constexpr uint16_t kLanguageUsEnglish = 0x0409;
constexpr uint16_t kCodePageUnicode = 1200;

constexpr size_t kIconDirectorySize = 6;
constexpr size_t kIconEntrySize = 16;
constexpr size_t kGroupEntrySize = 14;

uint32_t Load16(std::string_view b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} | uint32_t{static_cast<uint8_t>(b[at + 1])} << 8;
}
uint32_t Load32(std::string_view b, size_t at) { return Load16(b, at) | Load16(b, at + 2) << 16; }

void Put16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value));
  out.push_back(static_cast<char>(value >> 8));
}
void Put32(std::string& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}
void PadTo4(std::string& out) { out.resize((out.size() + 3) & ~size_t{3}, '\0'); }

bool Utf16FromUtf8(std::string_view text, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    const int extra = lead < 0x80         ? 0
                      : (lead >> 5) == 6  ? 1
                      : (lead >> 4) == 14 ? 2
                      : (lead >> 3) == 30 ? 3
                                          : -1;
    if (extra < 0 || text.size() - i <= static_cast<size_t>(extra)) return false;
    uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000) ||
        code == 0)
      return false;
    if (code >= 0x10000) {
      out->push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(code));
    }
    i += 1 + extra;
  }
  return true;
}

std::string Utf16Bytes(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) Put16(out, c);
  Put16(out, 0);
  return out;
}

// One node of the version tree: its length, its value's length, its type
// (1: text, 0: binary), its key, its value and its children, each part
// starting on a 4-byte boundary. False when it outgrows its 16-bit length.
bool VersionNode(const char* key, uint32_t type, std::string_view value, uint32_t valueLength,
                 const std::vector<std::string>& children, std::string* node) {
  std::string out(6, '\0');
  for (const char* k = key; *k; ++k) Put16(out, static_cast<uint8_t>(*k));
  Put16(out, 0);
  PadTo4(out);
  out += value;
  for (const std::string& child : children) {
    PadTo4(out);
    out += child;
  }
  if (out.size() > 0xFFFF) return false;
  out[0] = static_cast<char>(out.size());
  out[1] = static_cast<char>(out.size() >> 8);
  out[2] = static_cast<char>(valueLength);
  out[3] = static_cast<char>(valueLength >> 8);
  out[4] = static_cast<char>(type);
  *node = std::move(out);
  return true;
}

bool IsPng(std::string_view image) {
  return image.size() >= 8 && image.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8);
}

}  // namespace

bool ParseVersionNumber(std::string_view text, uint16_t parts[4]) {
  std::fill(parts, parts + 4, uint16_t{0});
  size_t part = 0, at = 0;
  while (true) {
    const size_t start = at;
    uint32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 5)
      value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
    if (at == start || value > 0xFFFF) return false;
    parts[part++] = static_cast<uint16_t>(value);
    if (at == text.size()) return true;
    if (text[at] != '.' || part == 4) return false;
    ++at;
  }
}

bool IconResources(std::string_view ico, uint16_t language, std::vector<PeResource>* resources,
                   std::string* reason) {
  auto fail = [&](const char* why) {
    *reason = why;
    return false;
  };
  if (ico.size() < kIconDirectorySize || Load16(ico, 0) != 0 || Load16(ico, 2) != 1)
    return fail("no icon directory at its start");
  const uint32_t count = Load16(ico, 4);
  if (count == 0) return fail("it holds no image");
  if (ico.size() - kIconDirectorySize < size_t{count} * kIconEntrySize)
    return fail("its directory is cut short");

  PeResource group{ResourceId::Of(kResourceGroupIcon), ResourceId::Of(1), language, 0, {}};
  Put16(group.Data, 0);
  Put16(group.Data, 1);
  Put16(group.Data, count);
  std::vector<PeResource> images;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = kIconDirectorySize + i * kIconEntrySize;
    const uint32_t size = Load32(ico, entry + 8);
    const uint32_t offset = Load32(ico, entry + 12);
    if (offset > ico.size() || size > ico.size() - offset || size < 8)
      return fail("an image lies outside the file");
    const std::string_view image = ico.substr(offset, size);
    uint32_t planes = Load16(ico, entry + 4), bits = Load16(ico, entry + 6);
    if (IsPng(image)) {
      // The Vista form: a PNG stream, 32 bits a pixel when the entry is silent.
      if (bits == 0) bits = 32;
    } else if (image.size() >= 40 && Load32(image, 0) >= 40 && Load32(image, 0) <= image.size()) {
      // A DIB: the entry's planes and depth are often left 0; its header has them.
      if (planes == 0) planes = Load16(image, 12);
      if (bits == 0) bits = Load16(image, 14);
    } else {
      return fail("an image is neither a bitmap nor a PNG");
    }
    if (planes == 0) planes = 1;
    group.Data.append(ico.substr(entry, 4));  // width, height, colours, reserved
    Put16(group.Data, planes);
    Put16(group.Data, bits);
    Put32(group.Data, size);
    Put16(group.Data, i + 1);
    images.push_back({ResourceId::Of(kResourceIcon), ResourceId::Of(static_cast<uint16_t>(i + 1)),
                      language, 0, std::string(image)});
  }
  static_assert(kGroupEntrySize == 14);
  images.push_back(std::move(group));
  *resources = std::move(images);
  return true;
}

bool VersionResource(const SetupBranding& branding, std::string* data, std::string* reason) {
  uint16_t parts[4] = {};
  if (!branding.Version.empty() && !ParseVersionNumber(branding.Version, parts)) {
    *reason = "the version is not one to four numbers of 0 to 65535 separated by dots: " +
              branding.Version;
    return false;
  }
  const std::string& description =
      branding.Description.empty() ? branding.Product : branding.Description;
  const std::pair<const char*, const std::string*> texts[] = {
      {"CompanyName", &branding.Company}, {"FileDescription", &description},
      {"FileVersion", &branding.Version}, {"LegalCopyright", &branding.Copyright},
      {"ProductName", &branding.Product}, {"ProductVersion", &branding.Version},
  };
  std::vector<std::string> strings;
  for (const auto& [key, value] : texts) {
    if (value->empty()) continue;
    std::u16string wide;
    if (!Utf16FromUtf8(*value, &wide)) {
      *reason = std::string("the ") + key + " text is not UTF-8 (or holds a NUL)";
      return false;
    }
    std::string node;
    if (!VersionNode(key, 1, Utf16Bytes(wide), static_cast<uint32_t>(wide.size() + 1), {}, &node)) {
      *reason = std::string("the ") + key + " text is too long";
      return false;
    }
    strings.push_back(std::move(node));
  }

  const uint32_t versionHigh = uint32_t{parts[0]} << 16 | parts[1];
  const uint32_t versionLow = uint32_t{parts[2]} << 16 | parts[3];
  const uint32_t fixedFields[] = {
      0xFEEF04BD, 0x00010000,   // the fixed part's signature and layout
      versionHigh, versionLow,  // the file's version
      versionHigh, versionLow,  // the product's
      0x3F, 0,                  // the flags' mask; no flag is set
      0x40004,                  // for Windows NT, 32-bit
      1, 0,                     // an application, no subtype
      0, 0,                     // no date
  };
  std::string fixed;
  for (uint32_t field : fixedFields) Put32(fixed, field);

  std::string translation;
  Put16(translation, kLanguageUsEnglish);
  Put16(translation, kCodePageUnicode);
  std::string table, stringInfo, var, varInfo, root;
  const bool ok = VersionNode("040904B0", 1, {}, 0, strings, &table) &&
                  VersionNode("StringFileInfo", 1, {}, 0, {table}, &stringInfo) &&
                  VersionNode("Translation", 0, translation, 4, {}, &var) &&
                  VersionNode("VarFileInfo", 1, {}, 0, {var}, &varInfo) &&
                  VersionNode("VS_VERSION_INFO", 0, fixed, static_cast<uint32_t>(fixed.size()),
                              {stringInfo, varInfo}, &root);
  if (!ok) {
    *reason = "the version texts are too long";
    return false;
  }
  *data = std::move(root);
  return true;
}

bool BrandStub(const std::string& stub, const SetupBranding& branding, std::string* branded,
               std::string* error) {
  std::vector<PeResource> added;
  std::string reason;
  if (!branding.Icon.empty() &&
      !IconResources(branding.Icon, kLanguageUsEnglish, &added, &reason)) {
    *error = branding.IconPath + " is not an icon file (.ico): " + reason;
    return false;
  }
  if (branding.WantsVersion()) {
    PeResource version{
        ResourceId::Of(kResourceVersion), ResourceId::Of(1), kLanguageUsEnglish, 0, {}};
    if (!VersionResource(branding, &version.Data, &reason)) {
      *error = reason;
      return false;
    }
    added.push_back(std::move(version));
  }

  PeImage image;
  std::vector<PeResource> resources;
  if (!image.Parse(stub, &reason) || !image.ReadResources(&resources, &reason)) {
    *error = "the stub's resources cannot be read: " + reason;
    return false;
  }
  auto replaced = [&](const PeResource& resource) {
    if (!resource.Type.Name.empty()) return false;
    const uint16_t type = resource.Type.Number;
    return (!branding.Icon.empty() && (type == kResourceIcon || type == kResourceGroupIcon)) ||
           (branding.WantsVersion() && type == kResourceVersion);
  };
  resources.erase(std::remove_if(resources.begin(), resources.end(), replaced), resources.end());
  resources.insert(resources.end(), added.begin(), added.end());
  if (!image.ReplaceResources(resources, branded, &reason)) {
    *error = "the icon and version cannot be written into the stub: " + reason;
    return false;
  }
  return true;
}

}  // namespace unpack7z_tool
