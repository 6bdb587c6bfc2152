// The attached payload block, in the launcher image's payload segment (see
// payload_segment.h), placed there by `morvax build` with the texts that
// describe the launch.
#pragma once

#include <stdint.h>

extern "C" {
// The block's first byte; read-only, valid for the life of the process.
const unsigned char* get_payload_address();
// The block's total length: header, frame and trailer. 0 in an image that
// carries no block.
extern const uint64_t PAYLOAD_SIZE;
}

// The target directory template given to `morvax build`, or null for the
// built-in one.
const char* stored_target_template();
// The first entry's name as `morvax build` recorded it, or null.
const char* stored_main_entry_name();
// The block's XXH3 64-bit digest as `morvax build` computed it.
uint64_t stored_payload_digest();
// payload_flag_... bits.
uint64_t stored_launch_flags();
// The entry stream's length in bytes and its number of entries, as the
// build check read them; 0 when not known (a block built without it).
uint64_t stored_stream_length();
uint64_t stored_entry_count();
// The room the unpacked tree takes, in 4 KiB blocks (each file rounded
// up, a block for each directory and link), and its inodes, the target
// directory included, as `morvax build` counted them; 0 when not known.
uint64_t stored_room_blocks();
uint64_t stored_room_inodes();
// The XXH3 64-bit digest `morvax build` took of the launcher file's bytes
// in front of the payload segment (launcher_image_length of them).
uint64_t stored_image_digest();
// The launch settings' bytes and their length (0: none).
const unsigned char* stored_launch_settings(uint64_t* length);

// Damaged: the segment's head; image_damaged: the program headers, which
// ask for more than the whole file holds.
enum LauncherFileState { launcher_file_whole, launcher_file_short, launcher_file_damaged, launcher_file_image_damaged };

// Whether the launcher's own file holds its whole payload segment (a copy or
// download may have been cut short: reading past the file's end would end
// the launcher by SIGBUS) and the segment's head, the texts that describe
// the launch, is intact. Tells from the program headers the kernel mapped,
// a stat of "/proc/self/exe" and the head's digest, before anything else
// of the segment is read. A file shorter than its program headers ask for
// is short only when the segment lies where `morvax build` puts it and
// its head, where the file holds it, is intact; else it is damaged (a
// flipped bit in the segment's offset). When short, *missing is how many
// bytes the file lacks. The file stays open for take_launcher_file.
LauncherFileState check_launcher_file(uint64_t* missing);

// The launcher's own file, open for reading (close-on-exec): the
// descriptor check_launcher_file read the head through, kept for the
// digests that follow (opening "/proc/self/exe" again costs a lookup in
// /proc), or a new one once that was dropped. The caller closes it. -1
// when the file cannot be read (installed execute-only).
int take_launcher_file();
// The kept descriptor closed, for a launch that reads no more of its file
// before it opens descriptors the program inherits (the kept directory's
// is the first above the standard three); take_launcher_file then opens
// the file anew.
void drop_launcher_file();

// Where the block begins in the launcher's own file, as the program headers
// that check_launcher_file read place the payload segment; 0 before that,
// or when they do not.
uint64_t payload_file_offset();
// The length of the launcher's bytes in front of its payload segment (its
// image as `morvax build` patched it, and padding), which
// stored_image_digest covers; 0 when the program headers do not place the
// segment.
uint64_t launcher_image_length();
