#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

using EntryTest = StageTest;

TEST_F(EntryTest, OpenReturnsTheSameTableOfInitAndDeinit)
{
    const template_entry_table *first = module_open();
    EXPECT_EQ(first, module_open());
    EXPECT_EQ(first->init, &module_template_init);
    EXPECT_EQ(first->deinit, &module_template_deinit);
}

TEST_F(EntryTest, InitBuildsTwoPortsAndDeinitTearsThemDown)
{
    pavo_module *module = table()->init("template_40");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(pavo_test_live_ports(), 2);
    auto *priv = static_cast<template_priv *>(module->module_private);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(priv->l_session_params, nullptr);
    table()->deinit(module);
    EXPECT_LOG();
}

} // namespace
} // namespace orlo_test
