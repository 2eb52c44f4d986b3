/*
 * Turns (name, text) sources into an engine in two passes: each text is parsed and registered by
 * name, then every template's includes, component calls and extends chain are bound to pointers
 * into the engine's own templates. Because resolution runs only after all sources are added, a
 * template may refer to one registered after it. Resolution failures are thrown as TemplateError
 * and turned into returned values at the public entry points.
 */
#include "core/templates/engine.hpp"

#include "core/templates/parser.hpp"
#include "core/templates/renderer.hpp"

namespace ombrel::templates {

namespace {

[[noreturn]] void fail_reference(std::string detail, const Template& owner, Position position) {
  throw TemplateError(TemplateError::Kind::reference, std::move(detail), owner.name, position);
}

}  // namespace

// Stops at the first parse error without parsing later sources; errors thrown during resolution
// are caught here, so they come back as a value.
std::variant<std::shared_ptr<const Engine>, TemplateError> Engine::build(const TemplateSources& sources) {
  std::shared_ptr<Engine> engine(new Engine());
  for (const auto& [name, text] : sources) {
    auto parsed = parse_template(name, text);
    if (auto* error = std::get_if<TemplateError>(&parsed)) return std::move(*error);
    engine->add(std::move(std::get<std::unique_ptr<Template>>(parsed)));
  }
  try {
    engine->resolve();
  } catch (TemplateError& error) {
    return std::move(error);
  }
  return std::shared_ptr<const Engine>(std::move(engine));
}

// A repeated name keeps its first position: with sources a, b, a the order is a (second text), b.
// Overwriting the slot frees the replaced template, and the map entry is repointed to the new one.
void Engine::add(std::unique_ptr<Template> parsed) {
  auto found = by_name_.find(parsed->name);
  if (found != by_name_.end()) {
    // Same name: the new text takes the old one's place in the order.
    for (auto& slot : templates_) {
      if (slot.get() == found->second) {
        slot = std::move(parsed);
        found->second = slot.get();
        return;
      }
    }
  }
  by_name_.emplace(parsed->name, parsed.get());
  templates_.push_back(std::move(parsed));
}

void Engine::resolve() {
  // A component defined in any template can be called from every other;
  // when two define the same name, the later one wins.
  for (const auto& defined : templates_) {
    for (const auto& component : defined->components) components_[component->name] = component.get();
  }
  // All components are gathered before any call is resolved, so a call may name a component from
  // any template, earlier or later.
  for (const auto& defined : templates_) {
    resolve_nodes(*defined, defined->body);
    for (const auto& component : defined->components) resolve_nodes(*defined, component->body);
    resolve_parents(*defined);
  }
}

// Recurses into every nested body; the first include or call whose name is unknown aborts the
// whole build, reported with the owning template's name and the node's position.
void Engine::resolve_nodes(const Template& owner, NodeList& nodes) {
  for (Node& node : nodes) {
    if (node.kind() == NodeKind::include) {
      Include& include = node.as<Include>();
      include.resolved = find(include.name);
      if (include.resolved == nullptr) {
        fail_reference("included template '" + include.name + "' not found", owner, node.position);
      }
    } else if (node.kind() == NodeKind::call) {
      Call& call = node.as<Call>();
      call.resolved = find_component(call.name);
      if (call.resolved == nullptr) fail_reference("unknown component '" + call.name + "'", owner, node.position);
    }
    for_each_body(node, [&](NodeList& body) { resolve_nodes(owner, body); });
  }
}

// Follows the `extends` chain from `leaf` to the template without a parent;
// the block table takes each name from the most derived template.
void Engine::resolve_parents(Template& leaf) {
  std::vector<const Template*> chain{&leaf};
  const Template* current = &leaf;
  while (current->parent_name) {
    const Template* parent = find(*current->parent_name);
    if (parent == nullptr) {
      fail_reference("parent template '" + *current->parent_name + "' not found", *current, current->parent_position);
    }
    // The chain starts with the leaf itself, so self-extension is a cycle. Example: a extends b, b
    // extends a; resolving a gives chain [a, b], the parent a is already in it, and the message
    // reads "extends cycle: a -> b -> a".
    for (const Template* seen : chain) {
      if (seen != parent) continue;
      std::string cycle;
      for (const Template* link : chain) cycle += link->name + " -> ";
      fail_reference("extends cycle: " + cycle + parent->name, *current, current->parent_position);
    }
    chain.push_back(parent);
    current = parent;
  }
  leaf.resolved_root = current;
  // The chain runs leaf first, so a block name already taken by a more derived template is
  // skipped; each kept block is stored with the template that defined it.
  for (const Template* link : chain) {
    for (const Block* block : link->blocks) {
      bool known = false;
      for (const BlockRef& earlier : leaf.resolved_blocks) known = known || earlier.block->name == block->name;
      if (!known) leaf.resolved_blocks.push_back(BlockRef{block, link});
    }
  }
}

const Template* Engine::find(std::string_view name) const noexcept {
  auto found = by_name_.find(name);
  return found == by_name_.end() ? nullptr : found->second;
}

const Component* Engine::find_component(std::string_view name) const noexcept {
  auto found = components_.find(name);
  return found == components_.end() ? nullptr : found->second;
}

std::vector<std::string> Engine::names() const {
  std::vector<std::string> names;
  names.reserve(templates_.size());
  for (const auto& defined : templates_) names.push_back(defined->name);
  return names;
}

std::variant<std::string, TemplateError> Engine::render(std::string_view name, const Json& context) const {
  const Template* target = find(name);
  if (target == nullptr) {
    return TemplateError(TemplateError::Kind::render, "template '" + std::string(name) + "' not found");
  }
  if (!context.is_object()) {
    return TemplateError(TemplateError::Kind::context,
                         std::string("the context must be an object, not ") + context.type_name());
  }
  std::string out;
  // Reserves the length of this template's previous output; relaxed ordering is enough because the
  // value is only a capacity guess that concurrent renders may overwrite.
  out.reserve(target->output_size_hint.load(std::memory_order_relaxed));
  try {
    render_tree(*target, context, out);
  } catch (TemplateError& error) {
    return std::move(error);
  }
  target->output_size_hint.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace ombrel::templates
