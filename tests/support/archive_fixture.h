// The fixture every archive test starts from: the reader's process-wide
// flag reset, an empty ArchDirectory record (on the heap: it is large) and
// a private temporary directory, all undone afterwards.
#ifndef QV_TESTS_SUPPORT_ARCHIVE_FIXTURE_H
#define QV_TESTS_SUPPORT_ARCHIVE_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "archive/archive.h"
#include "support/tempdir.h"

class ArchiveFixture : public testing::Test {
protected:
    void SetUp() override
    {
        dir_.reset(new ArchDirectory());
        ResetRecord();
        tmp_ = qvtest::MakeTempDir();
        ASSERT_FALSE(tmp_.empty());
    }
    void TearDown() override
    {
        FreeEntries();
        qvtest::RemoveTree(tmp_);
    }

    // Empties the record and the flag, as at the start of a run, so that
    // one test can open several archives.
    void ResetRecord()
    {
        FreeEntries();
        ArchDirectory_ResetState();
        ArchDirectory_Init(dir_.get());
    }

    std::unique_ptr<ArchDirectory> dir_;
    std::string tmp_;

private:
    // The reader keeps its entries for the whole run; the tests do not.
    void FreeEntries()
    {
        for (uint32_t i = 0; i < dir_->nCount; i++)
            free(dir_->aEntries[i]);
        dir_->nCount = 0;
    }
};

#endif
