/*
 * Builds a launcher by patching a 64-bit little-endian ELF launcher image and appending a header
 * and a payload block after it, and reads such a launcher back. write_launcher_image reads the
 * image into memory and checks its headers. It moves the payload segment and its matching section
 * to a page-aligned offset past the image's end, then digests the patched image with its padding
 * and the header's texts. Last it writes the image, padding, header and block, in that order.
 * find_launcher_block goes the other way: it finds the payload PT_LOAD segment, has
 * read_segment_head judge its header, and returns the stored description and the block's place in
 * the file.
 */
#include "cli/launcher_image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/architecture.h"
#include "payload/digest.h"
#include "payload/format.h"
#include "payload_data/payload_segment.h"
#include "payload_data/segment_header.h"

namespace {

// Builds "what: reason" from errno's text; callers save errno first, because close or later calls
// may change it.
std::string error_of(const std::string& what, int error_number) { return what + ": " + strerror(error_number); }

// Reads from offset 0 up to the size fstat reported, with pread, retrying on EINTR. If the file
// shrinks, a zero-byte read sets errno to EIO so the caller's message still has a reason. On
// failure, bytes may be only partly filled.
bool read_whole(int file, std::vector<unsigned char>* bytes) {
  struct stat status;
  if (fstat(file, &status) != 0) return false;
  bytes->resize(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t got = pread(file, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

// Writes at the file's current position and loops over short writes; a zero-byte write becomes EIO
// instead of looping forever.
bool write_whole(int file, const void* bytes, size_t count) {
  const unsigned char* cursor = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    ssize_t written = write(file, cursor, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    cursor += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

// Copies count bytes of source to the end of output, in the kernel where it
// can (copy_file_range shares extents on file systems that can).
bool copy_block(int source, int output, uint64_t count) {
  // source_offset starts at 0 whatever block_file's own position is, so the block is always read
  // from its start. The output offset is never given, so each copy appends at the output's current
  // position, after the header.
  off_t source_offset = 0;
  bool in_kernel = true;
  std::vector<unsigned char> buffer;
  while (count > 0) {
    // Each call moves at most 1 GiB; a 3 GiB block takes at least three pieces.
    size_t piece = count < (size_t{1} << 30) ? static_cast<size_t>(count) : (size_t{1} << 30);
    ssize_t copied = -1;
    if (in_kernel) {
      copied = copy_file_range(source, &source_offset, output, nullptr, piece, 0);
      // These errors mean the kernel cannot copy between these two files. The same piece is then
      // retried through the buffer, and count is left unchanged.
      if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      // The 1 MiB buffer is allocated once, and only after the kernel path is given up.
      if (buffer.empty()) buffer.resize(1 << 20);
      copied = pread(source, buffer.data(), piece < buffer.size() ? piece : buffer.size(), source_offset);
      if (copied > 0 && !write_whole(output, buffer.data(), static_cast<size_t>(copied))) return false;
      if (copied > 0) source_offset += copied;
    }
    // An EINTR from either path retries the same piece.
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) {
      if (copied == 0) errno = EIO;  // the block shrank while it was copied
      return false;
    }
    count -= static_cast<uint64_t>(copied);
  }
  return true;
}

}  // namespace

std::string write_launcher_image(const std::string& image_path, int block_file, uint64_t block_size, int output,
                                 const LauncherDescription& description) {
  // The whole image is held in memory because its program and section headers are patched in place
  // before it is written.
  int image_file = open(image_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (image_file < 0) return error_of("couldn't read the launcher image '" + image_path + "'", errno);
  std::vector<unsigned char> image;
  bool image_read = read_whole(image_file, &image);
  // Saved before close, which may overwrite errno.
  int read_error = errno;
  close(image_file);
  if (!image_read) return error_of("couldn't read the launcher image '" + image_path + "'", read_error);

  const std::string not_an_image = "'" + image_path + "' is not a launcher image";
  if (image.size() < sizeof(Elf64_Ehdr)) return not_an_image;
  Elf64_Ehdr header;
  memcpy(&header, image.data(), sizeof header);
  // The bounds are written as divisions so they cannot overflow. For example, with a 4096-byte
  // image and e_phoff 64, at most (4096-64)/56 = 72 program headers fit.
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || launcher_architecture_of_machine(header.e_machine) == nullptr ||
      header.e_type != ET_EXEC || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_phoff > image.size() ||
      header.e_phnum > (image.size() - header.e_phoff) / sizeof(Elf64_Phdr) || header.e_shoff > image.size() ||
      header.e_shnum > (image.size() - header.e_shoff) / sizeof(Elf64_Shdr)) {
    return not_an_image;
  }
  // The payload segment, which must be the image's last; and its section.
  size_t segment_at = 0;
  bool segment_found = false;
  // Any other loadable segment whose end reaches above payload_segment_address rejects the image.
  // The payload segment grows past the image's end and must stay the highest one. If several
  // headers match the address, the last one wins.
  for (size_t i = 0; i < header.e_phnum; i++) {
    Elf64_Phdr program;
    memcpy(&program, image.data() + header.e_phoff + i * sizeof program, sizeof program);
    if (program.p_type != PT_LOAD) continue;
    if (program.p_vaddr == payload_segment_address) {
      segment_at = header.e_phoff + i * sizeof program;
      segment_found = true;
    } else if (program.p_vaddr + program.p_memsz > payload_segment_address) {
      return not_an_image + " (a segment lies above its payload segment)";
    }
  }
  size_t section_at = 0;
  bool section_found = false;
  for (size_t i = 0; i < header.e_shnum; i++) {
    Elf64_Shdr section;
    memcpy(&section, image.data() + header.e_shoff + i * sizeof section, sizeof section);
    // Matched by type and address only; if more than one section matches, the last one is used.
    if (section.sh_type == SHT_PROGBITS && section.sh_addr == payload_segment_address) {
      section_at = header.e_shoff + i * sizeof section;
      section_found = true;
    }
  }
  if (!segment_found || !section_found) return not_an_image + " (it has no payload segment)";

  // The header, the texts and the padding in front of the block.
  std::vector<unsigned char> head(payload_segment_header_size, 0);
  // The order must agree with the segment_ word indices that find_launcher_block reads. The two
  // zeros are placeholders, overwritten below at segment_image_digest and segment_head_digest.
  const uint64_t words[segment_word_count] = {
      block_size,
      description.target_template.size(),
      description.main_entry_name.size(),
      payload_segment_layout,
      payload_segment_header_size,
      description.digest,
      description.flags,
      description.stream_length,
      description.entry_count,
      description.settings.size(),
      0,
      0,  // the image's digest, once the image is patched
      description.room_blocks,
      description.room_inodes,
  };
  for (int i = 0; i < segment_word_count; i++) encode_u64_le(words[i], head.data() + 8 * i);
  // Each nonempty text is followed by a NUL. An empty one takes no bytes at all, and its length
  // word of 0 marks it absent. The settings bytes that follow get no terminator.
  for (const std::string* text : {&description.target_template, &description.main_entry_name}) {
    if (text->empty()) continue;
    head.insert(head.end(), text->begin(), text->end());
    head.push_back(0);
  }
  head.insert(head.end(), description.settings.begin(), description.settings.end());
  // texts_end bounds the header digest, so the zero padding up to payload_segment_alignment is
  // left out of it.
  const uint64_t texts_end = head.size();
  while (head.size() % payload_segment_alignment != 0) head.push_back(0);

  // The segment starts on a page of its own at the end of the file, where
  // its offset and its address agree modulo the largest page size of the
  // image's kernels.
  const uint64_t page_size = launcher_architecture_of_machine(header.e_machine)->segment_alignment;
  // Rounds the image's size up to a whole page. For example, a 10000-byte image with 65536-byte
  // pages puts the segment at 65536, after 55536 zero bytes of padding.
  uint64_t segment_offset = (image.size() + page_size - 1) / page_size * page_size;
  uint64_t segment_size = head.size() + block_size;
  Elf64_Phdr segment;
  memcpy(&segment, image.data() + segment_at, sizeof segment);
  segment.p_offset = segment_offset;
  segment.p_filesz = segment_size;
  segment.p_memsz = segment_size;
  // Lowers p_align to page_size so that the rounded offset still satisfies it.
  if (segment.p_align > page_size) segment.p_align = page_size;
  memcpy(image.data() + segment_at, &segment, sizeof segment);
  Elf64_Shdr section;
  memcpy(&section, image.data() + section_at, sizeof section);
  section.sh_offset = segment_offset;
  section.sh_size = segment_size;
  memcpy(image.data() + section_at, &section, sizeof section);

  // Everything in front of the segment as the file will hold it: a launch
  // that unpacks compares it before it makes anything, since damaged code
  // or data could unpack a wrong tree (and publish it as complete).
  std::vector<unsigned char> padding(segment_offset - image.size(), 0);
  // This must follow the patching of both headers, which the digest covers. It must also precede
  // the header digest, whose range takes in this word.
  encode_u64_le(payload_digest_of_two(image.data(), image.size(), padding.data(), padding.size()),
                head.data() + 8 * segment_image_digest);
  encode_u64_le(payload_segment_head_digest(head.data(), texts_end), head.data() + 8 * segment_head_digest);
  bool written = write_whole(output, image.data(), image.size()) &&
                 write_whole(output, padding.data(), padding.size()) && write_whole(output, head.data(), head.size()) &&
                 copy_block(block_file, output, block_size);
  // Captured right after the write chain, before anything else can change errno; it is unused on
  // success.
  int error_number = errno;
  if (!written) return error_of("couldn't write the launcher", error_number);
  return "";
}

// Unlike the writer, this checks neither e_machine nor e_type, and the first PT_LOAD at the
// payload address decides the result.
std::string find_launcher_block(const unsigned char* bytes, uint64_t size, LauncherBlock* found) {
  Elf64_Ehdr header;
  if (size < sizeof header) return "too short for an executable";
  memcpy(&header, bytes, sizeof header);
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > size ||
      header.e_phnum > (size - header.e_phoff) / sizeof(Elf64_Phdr)) {
    return "not a 64-bit little-endian executable";
  }
  for (size_t i = 0; i < header.e_phnum; i++) {
    Elf64_Phdr program;
    memcpy(&program, bytes + header.e_phoff + i * sizeof program, sizeof program);
    if (program.p_type != PT_LOAD || program.p_vaddr != payload_segment_address) continue;
    // Subtraction instead of p_offset + p_filesz avoids overflow on hostile offsets.
    if (program.p_offset > size || program.p_filesz > size - program.p_offset ||
        program.p_filesz < payload_segment_first_header_size) {
      return "its payload segment lies outside the file (truncated?)";
    }
    const unsigned char* segment = bytes + program.p_offset;
    SegmentHead head;
    switch (read_segment_head(segment, program.p_filesz, program.p_filesz, true, &head)) {
      case segment_head_intact:
        break;
      case segment_head_unknown:
        // An unknown header whose layout word differs from this build's layout is reported as a
        // newer layout; any other unknown header is reported as damage.
        if (head.words[segment_layout] != payload_segment_layout) {
          return "its payload segment has a layout this morvax does not know (made by a newer one?)";
        }
        return "its payload segment is damaged";
      default:
        return "its payload segment is damaged";
    }
    found->layout = head.words[segment_layout];
    found->header_length = head.header_length;
    LauncherDescription& description = found->description;
    // Reset first so that a reused LauncherBlock keeps nothing from an earlier call.
    description = LauncherDescription{};
    description.digest = head.words[segment_digest];
    description.flags = head.words[segment_flags];
    description.stream_length = head.words[segment_stream_length];
    description.entry_count = head.words[segment_entry_count];
    description.image_digest = head.words[segment_image_digest];
    description.room_blocks = head.words[segment_room_blocks];
    description.room_inodes = head.words[segment_room_inodes];
    // Copies exactly length bytes from offset at in the segment; the stored lengths do not count
    // the NULs.
    auto text = [&](uint64_t at, uint64_t length) {
      return std::string(reinterpret_cast<const char*>(segment + at), static_cast<size_t>(length));
    };
    description.target_template = text(head.template_at, head.words[segment_template_length]);
    description.main_entry_name = text(head.main_name_at, head.words[segment_main_name_length]);
    description.settings = text(head.settings_at, head.words[segment_settings_length]);
    const uint64_t at = head.block_at;
    const uint64_t block_length = head.words[segment_block_length];
    // A segment with no block is a bare launcher image, not a launcher.
    if (block_length == 0) return "it is a launcher image that carries no block";
    // The offset is taken from the file's start: for example, a segment at file offset 65536 with
    // block_at 256 gives 65792.
    found->offset = program.p_offset + at;
    found->length = block_length;
    return "";
  }
  return "an executable without a payload segment";
}
