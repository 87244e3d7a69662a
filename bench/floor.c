// The I/O floor of one run: copies a file to a work file with the program's
// own I/O pattern (reads of at most 128 bytes, writes of whole 128-byte
// blocks and the rest at close), then makes it durable and puts it in the
// file's place as the program does (fsync, rename, fsync of the folder).
// Usage: floor FILE WORK_FILE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { BlockSize = 128 };

static void Fail(const char* what) {
  perror(what);
  exit(1);
}

static void WriteAll(int file, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(file, data, size);
    if (written <= 0) Fail("write");
    data += written;
    size -= (size_t)written;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FILE WORK_FILE\n", argv[0]);
    return 2;
  }
  const int input = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (input < 0) Fail(argv[1]);
  const int work =
      open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (work < 0) Fail(argv[2]);

  char block[BlockSize];
  size_t used = 0;
  for (;;) {
    const ssize_t got = read(input, block + used, BlockSize - used);
    if (got < 0) Fail("read");
    if (got == 0) break;
    used += (size_t)got;
    if (used == BlockSize) {
      WriteAll(work, block, BlockSize);
      used = 0;
    }
  }
  WriteAll(work, block, used);
  if (fsync(work) != 0) Fail("fsync");
  if (close(work) != 0 || close(input) != 0) Fail("close");
  if (rename(argv[2], argv[1]) != 0) Fail("rename");

  char* target = strdup(argv[1]);
  const int folder = open(dirname(target), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fsync(folder) != 0) Fail("fsync of the folder");
  close(folder);
  free(target);
  return 0;
}
