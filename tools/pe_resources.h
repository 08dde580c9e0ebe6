// A Windows program's resources, read from and written into its image by
// the command itself, with no resource compiler: `--make-setup` brands the
// stub with the author's icon and version this way, on Linux as on Windows.
//
// The image is untrusted input: every offset, count and size is checked
// against the file before it is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace unpack7z_tool {

// A resource type or name: a number, or a string when `Name` is not empty.
struct ResourceId {
  uint16_t Number = 0;
  std::u16string Name;

  static ResourceId Of(uint16_t number) { return {number, {}}; }
  bool operator==(const ResourceId&) const = default;
};

// The resource tree's order: names first (by their UTF-16 units), then numbers.
bool operator<(const ResourceId& a, const ResourceId& b);

struct PeResource {
  ResourceId Type;
  ResourceId Name;
  uint16_t Language = 0;
  uint32_t CodePage = 0;
  std::string Data;
};

// The standard resource types the command writes.
constexpr uint16_t kResourceIcon = 3;
constexpr uint16_t kResourceGroupIcon = 14;
constexpr uint16_t kResourceVersion = 16;
constexpr uint16_t kResourceManifest = 24;

// A parsed PE image. It refers to the bytes it was parsed from, which must
// outlive it and stay unchanged.
class PeImage {
 public:
  // False with *error set when `bytes` is not a PE image whose headers and
  // sections lie within it.
  bool Parse(std::string_view bytes, std::string* error);

  // Whether the image carries an Authenticode signature (its security
  // directory is not empty).
  bool IsSigned() const { return securitySize_ != 0; }

  // Every resource of the image, in tree order.
  bool ReadResources(std::vector<PeResource>* resources, std::string* error) const;

  // The image with `resources` as its whole resource section, grown or
  // shrunk in place. The section must be the last one, or be followed only
  // by sections the loader discards that no directory but the base
  // relocations points into (the linker puts .reloc there): those move
  // behind it, their addresses shifted. The image's size, the section's
  // sizes and the resource directory are updated; the checksum is left for
  // StampPeChecksum, which needs the finished file.
  bool ReplaceResources(const std::vector<PeResource>& resources, std::string* image,
                        std::string* error) const;

  // Where the optional header's CheckSum field lies in the file.
  size_t ChecksumOffset() const { return optionalOffset_ + 64; }

 private:
  struct Section {
    size_t HeaderOffset;
    uint32_t VirtualSize, VirtualAddress, RawSize, RawPointer, Characteristics;
  };
  struct Directory {
    uint32_t Address, Size;
  };
  bool RvaToOffset(uint32_t rva, uint32_t size, size_t* offset) const;
  int SectionHolding(uint32_t rva) const;

  std::string_view bytes_;
  size_t optionalOffset_ = 0;
  size_t directoryOffset_ = 0;  // of the data directory table
  uint32_t sectionAlignment_ = 0, fileAlignment_ = 0;
  uint32_t securitySize_ = 0;
  std::vector<Directory> directories_;
  std::vector<Section> sections_;
};

// Sets the CheckSum field of `image` to the checksum of the finished file:
// the image followed by the `appended` pieces, as the system's image
// checksum (CheckSumMappedFile) computes it over the whole file.
void StampPeChecksum(std::string* image, size_t checksumOffset,
                     const std::vector<std::string_view>& appended);

}  // namespace unpack7z_tool
