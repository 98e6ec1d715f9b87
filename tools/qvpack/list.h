// qvpack list (list.cpp): the archive of a launcher file, as the launcher
// reads it.
#ifndef QV_TOOLS_QVPACK_LIST_H
#define QV_TOOLS_QVPACK_LIST_H

// Lists the archive of the launcher file at file: one line per member
// (index, name, size, offset, the volume or volumes it lies in), then a
// summary. Ends the process, as the launcher does, when a volume is
// missing. With bJson one JSON object instead (README, qvpack(1)).
// Returns the exit status.
int ListLauncherFile(const char *file, int bJson);

#endif
