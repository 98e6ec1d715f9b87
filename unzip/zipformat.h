// Numbers of the ZIP format itself that both the engine, which reads
// archives, and qvpack, which writes them, use: the compression methods of
// the headers and the host systems of the version-made-by field.
#ifndef QV_UNZIP_ZIPFORMAT_H
#define QV_UNZIP_ZIPFORMAT_H

// Compression methods of the ZIP format (the method field of the headers).
enum {
    COMPRESSION_STORED = 0,
    COMPRESSION_SHRUNK = 1,
    COMPRESSION_REDUCED_1 = 2,  // reduced with compression factors 1 to 4:
    COMPRESSION_REDUCED_4 = 5,  // methods 2 to 5
    COMPRESSION_IMPLODED = 6,
    COMPRESSION_DEFLATED = 8    // 7 and above 8: not known to the engine
};

// Host systems of the version-made-by field.
enum {
    HOST_SYSTEM_MSDOS = 0,      // MS-DOS, OS/2 FAT
    HOST_SYSTEM_VMS = 2,
    HOST_SYSTEM_UNIX = 3,
    HOST_SYSTEM_VM_CMS = 4,
    HOST_SYSTEM_OS2_HPFS = 6,
    HOST_SYSTEM_MAC = 7,
    HOST_SYSTEM_CPM = 9,
    HOST_SYSTEM_OTHER = 10,     // pInfo->host_system for every host from 10 on
    HOST_SYSTEM_MACOS = 19      // as the header gives it
};

#endif
