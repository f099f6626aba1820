// The host's catalogue of the models (scenario/model_catalogue.h) against the loaded plug-in's own
// declarations: a model or an attribute the host names that the plug-in renames, drops or reads
// another way fails here, not in a run.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "kernel/model_declaration.h"
#include "scenario/model_catalogue.h"

namespace {

// The macro is joined to the literal at compile time, so KV_BINARY_DIR must itself be a string
// literal.
const std::string kPlugin = KV_BINARY_DIR "/libkestrelvox.so";

// One PluginCatalogue serves the whole suite: it is created before the first test and deleted
// after the last, and the tests reach it through plugin_, which they only read.
class ModelCatalogue : public ::testing::Test {
protected:
    static void SetUpTestSuite() { plugin_ = new kv::PluginCatalogue(kPlugin); }
    static void TearDownTestSuite() {
        delete plugin_;
        plugin_ = nullptr;
    }
    // Gives the plug-in's declaration of one attribute. A null result means either that the model
    // has no declaration or that the name is not found in that scope, so callers compare with
    // nullptr before they read the type.
    static const kv::AttributeDeclaration* declared(std::string_view model, std::string_view name,
                                                    kv::AttributeScope scope) {
        // Kept between calls and tests, so each model's declaration is fetched once. A model
        // without one is not stored and is asked for again. The std::less<> comparator lets find
        // take a string_view without building a string.
        static std::map<std::string, kv::ModelDeclaration, std::less<>> declarations;
        auto it = declarations.find(model);
        if (it == declarations.end()) {
            const auto d = plugin_->declaration(model);
            if (!d) return nullptr;
            // The declaration is copied into the map because d ends with this block. Map entries
            // do not move when later models are added.
            it = declarations.emplace(std::string(model), *d).first;
        }
        return it->second.find(name, scope);
    }
    static kv::PluginCatalogue* plugin_;
};

kv::PluginCatalogue* ModelCatalogue::plugin_ = nullptr;

TEST_F(ModelCatalogue, NamesExactlyThePluginsModels) {
    // Must be fatal, since the next line reads the list itself.
    ASSERT_TRUE(plugin_->models().has_value()) << "the plug-in publishes no list of its models";
    const std::set<std::string> listed(plugin_->models()->begin(), plugin_->models()->end());
    std::set<std::string> catalogued;
    for (const std::string_view model : kv::models::kModels) {
        catalogued.emplace(model);
        EXPECT_TRUE(plugin_->has_model(model)) << model << ": not all six entry points";
        EXPECT_TRUE(plugin_->declaration(model).has_value()) << model << ": no declaration";
    }
    // Comparing sets ignores order and repeats; a name present on one side only fails.
    EXPECT_EQ(listed, catalogued);
    // The script node is a model of the plug-in too, but not one of its published list.
    EXPECT_TRUE(plugin_->has_model(kv::models::kScript)) << "no script model in the plug-in";
    EXPECT_FALSE(listed.contains(std::string(kv::models::kScript)));
}

TEST_F(ModelCatalogue, EveryAttributeIsDeclaredByItsModelWithItsScopeAndType) {
    for (const auto& a : kv::models::kAttributes) {
        SCOPED_TRACE(std::string(a.model) + ": \"" + std::string(a.name) + "\"");
        const kv::AttributeDeclaration* d = declared(a.model, a.name, a.scope);
        // Stops the test at the first undeclared attribute, because d is dereferenced next. A
        // wrong type is not fatal, so the loop goes on to the other attributes.
        ASSERT_NE(d, nullptr) << "not declared with that name and scope";
        EXPECT_EQ(d->type, a.type) << kv::type_name(d->type);
    }
    // The lists the host walks hold catalogued gateway attributes only.
    for (const std::string_view name : kv::models::kUserActions) {
        EXPECT_NE(declared(kv::models::kGateway, name, kv::AttributeScope::Node), nullptr) << name;
    }
    for (const std::string_view name : kv::models::kHookActions) {
        const auto* d = declared(kv::models::kGateway, name, kv::AttributeScope::Node);
        ASSERT_NE(d, nullptr) << name;
        EXPECT_EQ(d->type, kv::AttributeType::Ticks) << name;
    }
}

TEST_F(ModelCatalogue, EachModelsOwnAddressAndPortAreAttributesItReads) {
    using kv::models::own_address_attribute;
    using kv::models::own_port_attribute;
    for (const std::string_view model : {kv::models::kGateway, kv::models::kController}) {
        SCOPED_TRACE(model);
        const auto* address = declared(model, own_address_attribute(model), kv::AttributeScope::Node);
        ASSERT_NE(address, nullptr);
        // Either type can hold a dotted address, so both are accepted.
        EXPECT_TRUE(address->type == kv::AttributeType::Address ||
                    address->type == kv::AttributeType::String);
        EXPECT_NE(declared(model, own_port_attribute(model), kv::AttributeScope::Node), nullptr);
    }
    // A gateway names its controller by the attribute that holds the controller's own address.
    EXPECT_NE(declared(kv::models::kGateway, own_address_attribute(kv::models::kController),
                       kv::AttributeScope::Node),
              nullptr);

    kv::NodeSpec node;
    node.model = std::string(kv::models::kController);
    node.attributes.emplace(std::string(kv::models::attr::kGatewayAddress), std::string("10.0.0.9"));
    EXPECT_FALSE(kv::models::own_address(node));
    node.attributes.emplace(std::string(kv::models::attr::kControllerAddress), std::string("10.0.0.1"));
    EXPECT_EQ(kv::models::own_address(node), "10.0.0.1");
    node.model = std::string(kv::models::kScript);
    // The same two attributes on a script node give the gateway's address, so the model decides
    // which one counts.
    EXPECT_EQ(kv::models::own_address(node), "10.0.0.9");
}

}  // namespace
