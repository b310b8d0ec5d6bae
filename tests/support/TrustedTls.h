#pragma once

#include "services/WebHelpers.h"

#include "tests/support/LoopbackServer.h"

#include <QString>

#include <gtest/gtest.h>

namespace Norvale::Test {

/**
 * Tests against TLS servers on loopback: a certificate made once for the whole suite
 * (s_identity, for the servers) is the only one the web helpers trust during each test, and none
 * is trusted after it. A fixture that has its own SetUp() and TearDown() calls these from them.
 */
class TrustedTlsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_identity = new TrustedTlsIdentity; }
    static void TearDownTestSuite()
    {
        delete s_identity;
        s_identity = nullptr;
    }
    void SetUp() override { Norvale::Web::setTrustedCaFileForTesting(s_identity->trustFile()); }
    void TearDown() override { Norvale::Web::setTrustedCaFileForTesting(QString()); }

    static inline TrustedTlsIdentity *s_identity = nullptr;
};

} // namespace Norvale::Test
