# Every target of ours links norvale_common_cfg; nothing is set globally.
add_library(norvale_common_cfg INTERFACE)
target_compile_features(norvale_common_cfg INTERFACE cxx_std_20)
target_compile_options(norvale_common_cfg INTERFACE
    -Wall -Wextra -pedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wold-style-cast -Wcast-qual)
if(NORVALE_WERROR)
    target_compile_options(norvale_common_cfg INTERFACE -Werror)
endif()
target_compile_definitions(norvale_common_cfg INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CONTEXTLESS_CONNECT
    QT_NO_KEYWORDS)
if(NORVALE_SANITIZE)
    target_compile_options(norvale_common_cfg INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(norvale_common_cfg INTERFACE -fsanitize=address,undefined)
endif()

# One GoogleTest executable per layer:
#   norvale_layer_tests(NAME SOURCES file... LIBS lib...)
# The sources include the file that sets up what the executable's tests need around them; the
# shared main and helpers come from norvale_test_support (tests/CMakeLists.txt).
function(norvale_layer_tests name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS")
    add_executable(${name} ${arg_SOURCES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE norvale_test_support GTest::gtest GTest::gmock norvale_common_cfg ${arg_LIBS})
    # gtest_discover_tests flattens a list-valued ENVIRONMENT property (only its first variable
    # would survive), so the variables are set by running each test through "cmake -E env".
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
        "${CMAKE_COMMAND};-E;env;QT_QPA_PLATFORM=offscreen;NORVALE_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/fixtures;NORVALE_BUILD_DIR=${CMAKE_BINARY_DIR}")
    # Fallbacks for the variables above when a test executable is started by hand.
    target_compile_definitions(${name} PRIVATE
        NORVALE_TEST_DATA_DEFAULT="${CMAKE_SOURCE_DIR}/tests/fixtures"
        NORVALE_BUILD_DIR_DEFAULT="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300)
endfunction()
