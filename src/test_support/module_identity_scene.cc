/*
 * Builds the modules, process memory and dump on which identity completion is tested, and the
 * memory and file doubles it reads and writes through. A case starts with a record that agrees
 * with its image, then some cases are altered, and only then are the images and the dump made from
 * them. The returned readers and writer capture |this|, so a double must outlive them and not
 * move.
 */
#include "test_support/module_identity_scene.h"

#include <cstring>


namespace zq::test {

minidump::ByteReader MemoryDouble::reader() const {
  return [this](std::uint64_t address, void* out, std::size_t size) {
    // The image before the first one above |address| is the only one that can hold it. With images
    // at 0x140000000 and 0x180000000, address 0x140001000 gives the first at offset 0x1000.
    auto image = images.upper_bound(address);
    if (image == images.begin()) return false;
    --image;
    const std::uint64_t offset = address - image->first;
    if (offset > image->second.size() || size > image->second.size() - offset) return false;
    std::memcpy(out, image->second.data() + offset, size);
    return true;
  };
}

minidump::ByteReader FileDouble::reader() {
  return [this](std::uint64_t offset, void* out, std::size_t size) {
    if (offset > file->size() || size > file->size() - offset) return false;
    std::memcpy(out, file->data() + offset, size);
    return true;
  };
}

minidump::ByteWriter FileDouble::writer() {
  return [this](std::uint64_t offset, const void* data, std::size_t size) {
    // Failed attempts count too, so with failing_write at 1 the second write fails and the third
    // succeeds.
    if (attempts++ == failing_write) return false;
    writes.push_back(offset);
    if (file->size() < offset + size) file->resize(offset + size, '\0');
    std::memcpy(file->data() + offset, data, size);
    return true;
  };
}

IdentityScene MakeIdentityScene() {
  IdentityScene scene;
  // |add| returns references into the vector, which growth beyond this capacity would leave
  // dangling.
  scene.cases.reserve(6);
  const auto add = [&scene](const char* path, std::uint64_t base, bool completed) -> IdentityCase& {
    IdentityCase c;
    c.record.path = std::string("C:\\zq\\") + path;
    c.record.base = base;
    c.record.size = kTestImageSize;
    c.record.time_date_stamp = c.image.time_date_stamp;
    c.record.checksum = c.image.checksum;
    c.completed = completed;
    scene.cases.push_back(c);
    return scene.cases.back();
  };
  add("app.exe", 0x140000000, true);
  IdentityCase& kept = add("kept.dll", 0x180000000, false);
  minidump::CodeViewPdb70 system = kept.image.code_view;
  system.pdb_name = "system.pdb";
  // A GUID and name unlike the image's show whether the record was kept or rebuilt.
  system.guid[0] ^= 0xff;
  kept.record.cv_record = minidump::EncodeCodeViewRecord(system);
  IdentityCase& zero = add("zero.dll", 0x7ff000000000, true);
  zero.record.time_date_stamp = zero.record.size = zero.record.checksum = 0;
  zero.image.time_date_stamp = 0x5a5a5a5a;
  zero.image.code_view.pdb_name = "D:\\build\\zero.pdb";
  zero.image.code_view.guid[15] = 0x01;
  zero.image.code_view.age = 3;
  add("unreadable.dll", 0x7ff100000000, false).in_memory = false;
  add("other.dll", 0x7ff200000000, false).record.time_date_stamp = 0x1234;
  // Six entries are numbers 0 to 5; the debug directory is number 6.
  add("nodebug.dll", 0x7ff300000000, false).image.rva_count = 6;

  std::vector<TestModule> records;
  for (const IdentityCase& c : scene.cases) {
    records.push_back(c.record);
    if (c.in_memory) scene.memory.images[c.record.base] = BuildPeImage(c.image, minidump::PeLayout::kMapped);
  }
  scene.dump = BuildModuleListMinidump(records);
  return scene;
}

}  // namespace zq::test
