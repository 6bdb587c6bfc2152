#include "launcher/launch_state.h"

char target_directory[path_buffer_capacity];
char entry_name[entry_name_capacity];
volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t cleanup_removes_directory = 0;
volatile sig_atomic_t target_directory_state = target_directory_absent;
