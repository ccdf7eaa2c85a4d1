// The critical banner's frame, with the bodies its callers write (a body that ends in a line
// break of its own gets one more empty line).
#include "kez_device/KezCriticalBanner.h"

#include <gtest/gtest.h>

namespace Zelkor::Testing {
namespace {

TEST(KezCriticalBanner, FramesTheBodyWithThreeLineBreaksBeforeTheClosingLine)
{
    const std::string rule = "============================================================================";
    ASSERT_EQ(rule.size(), 76u);
    const std::string top = "\n\n" + rule + "\n\n                          !! CRITICAL !!\n\n";
    EXPECT_EQ(CriticalBanner("Required version is 1.0.42"), top + "Required version is 1.0.42\n\n\n" + rule + "\n");
    EXPECT_EQ(CriticalBanner("required=20V\n"), top + "required=20V\n\n\n\n" + rule + "\n");
}

}  // namespace
}  // namespace Zelkor::Testing
