#pragma once

#include "support/pki.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

namespace e2e {

// One test PKI for the whole test program, made before its first test, and the directory it
// lives in (which tests may use for files of their own).
inline TempDirectory* pkiDir = nullptr;
inline TestPki* pki = nullptr;

class PkiEnvironment : public testing::Environment {
public:
    void SetUp() override {
        pkiDir = new TempDirectory();
        pki = new TestPki(pkiDir->path());
    }

    void TearDown() override {
        delete pki;
        delete pkiDir;
    }
};

inline const auto* const pkiEnvironment = testing::AddGlobalTestEnvironment(new PkiEnvironment);

}  // namespace e2e
