# Every target of ours links norvale_common_cfg; nothing is set globally.
add_library(norvale_common_cfg INTERFACE)
target_compile_features(norvale_common_cfg INTERFACE cxx_std_20)
target_compile_options(norvale_common_cfg INTERFACE -Wall -Wextra -pedantic)
target_compile_definitions(norvale_common_cfg INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CONTEXTLESS_CONNECT
    QT_NO_KEYWORDS)
if(NORVALE_SANITIZE)
    target_compile_options(norvale_common_cfg INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(norvale_common_cfg INTERFACE -fsanitize=address,undefined)
endif()

# A layer's sources are every .cpp in its folder, so adding a unit needs no edit here.
# main.cpp is left out: it belongs to the executable.
function(norvale_layer_sources out dir)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
    list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
    set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# One GoogleTest executable per layer, from every test_*.cpp in its folder.
function(norvale_layer_tests name dir)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
    if(NOT srcs)
        return()
    endif()
    add_executable(${name} ${srcs})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    # A folder with its own main.cpp sets up what its tests need first (a QApplication).
    if(EXISTS ${dir}/main.cpp)
        target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
    else()
        target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock)
    endif()
    target_link_libraries(${name} PRIVATE norvale_common_cfg ${ARGN})
    # gtest_discover_tests flattens a list-valued ENVIRONMENT property (only its first variable
    # would survive), so the variables are set by running each test through "cmake -E env".
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
        "${CMAKE_COMMAND};-E;env;QT_QPA_PLATFORM=offscreen;NORVALE_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/fixtures;NORVALE_BUILD_DIR=${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300)
endfunction()
