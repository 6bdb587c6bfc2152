#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "payload_data/payload_data.h"
#include "payload_data/payload_segment.h"
#include "payload_data/segment_header.h"

extern "C" const uint64_t morvax_payload_segment[segment_word_count];

namespace {

uint64_t padded(uint64_t length) { return length == 0 ? 0 : length + 1; }

// The payload segment's offset in the launcher's file, and whether the
// program headers named it.
uint64_t segment_file_offset = 0;
bool segment_found = false;

// The segment's head (its header and texts), read from the launcher's
// file into head_copy; the mapping itself where the file cannot be read (a
// launcher installed execute-only) or the head does not fit. The first
// touch of the mapping is a page fault that maps up to 64 KiB of the block
// around it, which a launch that runs a kept tree never reads: about 40 to
// 70 us on the machines measured, against a few for the read.
constexpr uint64_t head_copy_size = 4096;
alignas(8) unsigned char head_copy[head_copy_size];
const uint64_t* head = morvax_payload_segment;

const unsigned char* mapped_segment() { return reinterpret_cast<const unsigned char*>(morvax_payload_segment); }

const unsigned char* after_header(uint64_t offset) {
  return reinterpret_cast<const unsigned char*>(head) + head[segment_header_length] + offset;
}

const char* text_at(uint64_t offset, uint64_t length) {
  if (length == 0) return nullptr;
  return reinterpret_cast<const char*>(after_header(offset));
}

uint64_t settings_offset() { return padded(head[segment_template_length]) + padded(head[segment_main_name_length]); }

// The launcher's file as check_launcher_file opened it, until a digest
// takes it or a launch drops it; unreadable_file when it could not be
// opened, -1 once taken or dropped.
constexpr int unreadable_file = -2;
int kept_file = -1;

constexpr char own_file_path[] = "/proc/self/exe";

// What the bytes of the segment that head_copy holds say.
SegmentHeadState head_copy_state = segment_head_unknown;

// Reads the head from the launcher's file and takes the copy from then on
// when all of it fits the copy and is intact (a damaged one is read again
// from the mapping when the file is whole, and never used). True when
// the file held a header's length of bytes at the segment's offset (in
// head_copy, taken or not).
bool read_head(int file, uint64_t segment_size) {
  uint64_t wanted = segment_size < head_copy_size ? segment_size : head_copy_size;
  ssize_t got = pread(file, head_copy, wanted, static_cast<off_t>(segment_file_offset));
  if (got < static_cast<ssize_t>(payload_segment_header_size)) return false;
  SegmentHead parsed;
  head_copy_state = read_segment_head(head_copy, static_cast<uint64_t>(got), segment_size, false, &parsed);
  if (head_copy_state == segment_head_intact) head = reinterpret_cast<const uint64_t*>(head_copy);
  return true;
}

}  // namespace

const unsigned char* get_payload_address() {
  uint64_t texts = settings_offset() + head[segment_settings_length];
  texts = (texts + payload_segment_alignment - 1) / payload_segment_alignment * payload_segment_alignment;
  return mapped_segment() + head[segment_header_length] + texts;
}

const char* stored_target_template() { return text_at(0, head[segment_template_length]); }

const char* stored_main_entry_name() {
  return text_at(padded(head[segment_template_length]), head[segment_main_name_length]);
}

uint64_t stored_payload_digest() { return head[segment_digest]; }

uint64_t stored_launch_flags() { return head[segment_flags]; }

uint64_t stored_stream_length() { return head[segment_stream_length]; }

uint64_t stored_entry_count() { return head[segment_entry_count]; }

const unsigned char* stored_launch_settings(uint64_t* length) {
  *length = head[segment_settings_length];
  return after_header(settings_offset());
}

uint64_t payload_file_offset() {
  if (!segment_found) return 0;
  return segment_file_offset + static_cast<uint64_t>(get_payload_address() - mapped_segment());
}

uint64_t stored_image_digest() { return head[segment_image_digest]; }

uint64_t stored_room_blocks() { return head[segment_room_blocks]; }

uint64_t stored_room_inodes() { return head[segment_room_inodes]; }

uint64_t launcher_image_length() { return segment_found ? segment_file_offset : 0; }

namespace {

// Whether the head taken (the copy, or the mapping when the file is whole)
// describes a segment of segment_size bytes and matches its digest.
bool head_is_intact(uint64_t segment_size) {
  if (head != morvax_payload_segment) return head_copy_state == segment_head_intact;
  SegmentHead parsed;
  return read_segment_head(mapped_segment(), segment_size, segment_size, false, &parsed) == segment_head_intact;
}

// `morvax build` puts the payload segment on the first boundary of the
// architecture's page size (at most 64 KiB) after the image: after the
// other segments and the section headers, which the ELF header (mapped
// with the first segment) places.
constexpr uint64_t largest_segment_alignment = 64 * 1024;

bool segment_lies_where_built(const Elf64_Phdr* headers, unsigned long count) {
  uint64_t image_end = 0;
  for (unsigned long i = 0; i < count; i++) {
    if (headers[i].p_type != PT_LOAD || headers[i].p_vaddr == payload_segment_address) continue;
    if (headers[i].p_offset + headers[i].p_filesz > image_end) image_end = headers[i].p_offset + headers[i].p_filesz;
    if (headers[i].p_offset == 0 && headers[i].p_filesz >= sizeof(Elf64_Ehdr)) {
      const Elf64_Ehdr* elf = reinterpret_cast<const Elf64_Ehdr*>(headers[i].p_vaddr);
      uint64_t table_end = elf->e_shoff + uint64_t{elf->e_shnum} * elf->e_shentsize;
      if (memcmp(elf->e_ident, ELFMAG, SELFMAG) == 0 && table_end > image_end) image_end = table_end;
    }
  }
  return segment_file_offset >= image_end && segment_file_offset - image_end < largest_segment_alignment;
}

}  // namespace

LauncherFileState check_launcher_file(uint64_t* missing) {
  *missing = 0;
  // The program headers lie in the image's first page, which the kernel
  // read to start the launcher.
  const Elf64_Phdr* headers = reinterpret_cast<const Elf64_Phdr*>(getauxval(AT_PHDR));
  unsigned long count = getauxval(AT_PHNUM);
  if (headers == nullptr) return launcher_file_whole;
  uint64_t end = 0;
  uint64_t segment_size = 0;
  for (unsigned long i = 0; i < count; i++) {
    if (headers[i].p_type != PT_LOAD) continue;
    if (headers[i].p_offset + headers[i].p_filesz > end) end = headers[i].p_offset + headers[i].p_filesz;
    if (headers[i].p_vaddr == payload_segment_address) {
      segment_size = headers[i].p_filesz;
      segment_file_offset = headers[i].p_offset;
      segment_found = true;
    }
  }
  int file = openat(AT_FDCWD, own_file_path, O_RDONLY | O_CLOEXEC);
  struct stat status;
  bool have_status = file >= 0 ? fstat(file, &status) == 0 : stat(own_file_path, &status) == 0;
  bool header_read = file >= 0 && segment_found && read_head(file, segment_size);
  kept_file = file >= 0 ? file : unreadable_file;
  if (have_status && static_cast<uint64_t>(status.st_size) < end) {
    // A file cut short, or whole with a damaged program header that asks
    // for more than it holds (a flipped bit of the segment's offset moves
    // it megabytes on): the segment then lies away from where build puts
    // it, or what the file holds at its offset is no intact head (a head
    // cut inside its texts is not taken, and counts as cut). The mapping
    // past the file's end is never touched.
    bool head_damaged =
        header_read && (head_copy_state == segment_head_unknown || head_copy_state == segment_head_damaged);
    if (segment_found && (!segment_lies_where_built(headers, count) || head_damaged)) {
      return launcher_file_image_damaged;
    }
    *missing = end - static_cast<uint64_t>(status.st_size);
    return launcher_file_short;
  }
  // The image itself, which carries no block: its launch fails at the
  // block's header.
  if (head[segment_block_length] == 0) return launcher_file_whole;
  return head_is_intact(segment_size) ? launcher_file_whole : launcher_file_damaged;
}

int take_launcher_file() {
  int file = kept_file;
  kept_file = -1;
  if (file == -1) return openat(AT_FDCWD, own_file_path, O_RDONLY | O_CLOEXEC);
  return file >= 0 ? file : -1;
}

void drop_launcher_file() {
  if (kept_file >= 0) close(kept_file);
  kept_file = -1;
}
