/*
 * Implements Signature and the converters declared with it. Construction checks the parameter
 * order, builds the qualified name and the docstring whose first line CPython reads as
 * __text_signature__, and counts the positional parameters. bind then places a vectorcall's
 * arguments in one slot per parameter and raises TypeError in the interpreter's wording. The str
 * map and sequence converters and the unsigned-int helper run after binding.
 * call_with_tuple_and_dict lets a tuple-and-dict call reach the same vectorcall path.
 */
#include "bindings/toolkit/args.hpp"

#include "bindings/toolkit/text.hpp"

#include <algorithm>
#include <stdexcept>

namespace ombrel::py {

namespace {

// "/" is held back until the first parameter that is not positional-only, or until the end. "*" is
// written once, before the first keyword-only parameter. Example: positional_only a, arg b=1,
// keyword_only c gives "a, /, b=1, *, c". A var-keyword parameter with no keyword-only one before
// it gets no "*", only its "**name".
std::string text_signature(std::span<const Param> params, bool is_method) {
  std::string out;
  auto add = [&](std::string_view piece) {
    if (!out.empty()) out += ", ";
    out += piece;
  };
  if (is_method) add("$self");
  bool slash_pending = false;
  bool star_written = false;
  for (const Param& param : params) {
    if (slash_pending && param.kind != ParamKind::positional_only) {
      add("/");
      slash_pending = false;
    }
    std::string piece;
    switch (param.kind) {
      case ParamKind::positional_only:
        slash_pending = true;
        break;
      case ParamKind::positional_or_keyword:
        break;
      case ParamKind::keyword_only:
        if (!star_written) add("*");
        star_written = true;
        break;
      case ParamKind::var_keyword:
        piece = "**";
        break;
    }
    piece += param.name;
    if (param.default_text != nullptr) {
      piece += '=';
      piece += param.default_text;
    }
    add(piece);
  }
  if (slash_pending) add("/");
  return out;
}

// The order Python itself enforces on a def, so that the binding rules below
// (which are CPython's) apply unchanged.
void check_order(std::span<const Param> params) {
  // Ranks follow the enum's declaration order: positional-only, positional-or-keyword,
  // keyword-only, var-keyword. Equal kinds may repeat.
  auto rank = [](ParamKind kind) { return static_cast<int>(kind); };
  bool positional_default_seen = false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (i > 0 && rank(p.kind) < rank(params[i - 1].kind)) throw std::logic_error("parameters out of order");
    if (p.kind == ParamKind::var_keyword && i + 1 != params.size()) throw std::logic_error("**kwargs must be last");
    // Only positional parameters are held to the default rule. Keyword-only ones may mix required
    // and defaulted parameters in any order, as in Python.
    if (p.kind == ParamKind::positional_only || p.kind == ParamKind::positional_or_keyword) {
      if (p.default_text != nullptr) {
        positional_default_seen = true;
      } else if (positional_default_seen) {
        throw std::logic_error("a required parameter follows one with a default");
      }
    }
  }
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": how the interpreter lists names.
std::string quoted_name_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

Signature::Signature(const char* owner, const char* name, std::initializer_list<Param> params, std::string_view summary,
                     bool is_method, bool is_constructor)
    : name_(name), params_(params) {
  // check_order runs before anything is counted, so a malformed table throws std::logic_error
  // while the signature is being constructed.
  check_order(params_);
  qualname_ = owner != nullptr ? std::string(owner) + "." + name : std::string(name);
  doc_ = name;  // CPython finds the text signature after the bare name
  doc_ += '(';
  // A plain function and a constructor get no "$self"; only a method does.
  doc_ += text_signature(params_, is_method && !is_constructor);
  doc_ += ")\n--\n\n";
  doc_ += summary;
  // The order check guarantees that positional parameters fill indices 0 to positional_count_-1,
  // with the positional-only ones first. bind and find_keyword use these counts as index bounds.
  for (std::size_t i = 0; i < params_.size(); ++i) {
    switch (params_[i].kind) {
      case ParamKind::positional_only:
        ++positional_only_count_;
        ++positional_count_;
        break;
      case ParamKind::positional_or_keyword:
        ++positional_count_;
        break;
      case ParamKind::keyword_only:
        break;
      case ParamKind::var_keyword:
        var_keyword_index_ = static_cast<std::ptrdiff_t>(i);
        break;
    }
  }
}

Signature::Signature(const char* name, std::initializer_list<Param> params, std::string_view summary)
    : Signature(nullptr, name, params, summary, false, false) {}

Signature Signature::method(const char* owner, const char* name, std::initializer_list<Param> params,
                            std::string_view summary) {
  return Signature(owner, name, params, summary, true, false);
}

// No owner, so a constructor's messages use the type name alone.
Signature Signature::constructor(const char* type_name, std::initializer_list<Param> params, std::string_view summary) {
  return Signature(nullptr, type_name, params, summary, false, true);
}

std::ptrdiff_t Signature::find_keyword(PyObject* keyword) const {
  // interned_names_ is assigned only after every name has interned, so its size matching params_
  // is what marks the cache as built.
  if (interned_names_.size() != params_.size()) {
    // Made whole or not at all; the references are kept for the life of the
    // process (signatures are static, and outlive the interpreter).
    std::vector<PyObject*> names;
    names.reserve(params_.size());
    for (const Param& param : params_)
      names.push_back(PyRef::checked(PyUnicode_InternFromString(param.name)).release());
    interned_names_ = std::move(names);
  }
  // Keywords written in Python code are interned, so identity finds them;
  // the comparison catches names built at run time.
  for (std::size_t j = positional_only_count_; j < params_.size(); ++j) {
    if (params_[j].kind != ParamKind::var_keyword && interned_names_[j] == keyword)
      return static_cast<std::ptrdiff_t>(j);
  }
  for (std::size_t j = positional_only_count_; j < params_.size(); ++j) {
    if (params_[j].kind != ParamKind::var_keyword && PyUnicode_CompareWithASCIIString(keyword, params_[j].name) == 0) {
      return static_cast<std::ptrdiff_t>(j);
    }
  }
  // -1 sends bind either to the **kwargs dict or to raise_unexpected_keyword.
  return -1;
}

void Signature::raise_unexpected_keyword(PyObject* keyword, PyObject* kwnames) const {
  // Positional-only names given by keyword are reported together, in
  // parameter order, in place of the first unexpected keyword.
  std::string passed;
  for (std::size_t i = 0; i < positional_only_count_; ++i) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), params_[i].name) == 0) {
        if (!passed.empty()) passed += ", ";
        passed += params_[i].name;
        break;
      }
    }
  }
  // Example: with positional-only a and b called as f(b=1, a=2), passed reads "a, b", in parameter
  // order rather than call order.
  if (!passed.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() got some positional-only arguments passed as keyword arguments: '%s'",
                 qualname_.c_str(), passed.c_str());
  } else {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname_.c_str(), keyword);
  }
  throw PyErrorAlreadySet{};
}

void Signature::raise_too_many_positional(Py_ssize_t given, PyObject* const* slots) const {
  // Example: params a, b=1 and keyword-only c, called as f(1, 2, 3, c=4). with_default is 1, so
  // takes reads "from 1 to 2", and keyword_only_given is 1. The message is "f() takes from 1 to 2
  // positional arguments but 3 positional arguments (and 1 keyword-only argument) were given".
  std::size_t with_default = 0;
  for (std::size_t i = 0; i < positional_count_; ++i) with_default += params_[i].default_text != nullptr;
  Py_ssize_t keyword_only_given = 0;
  // This reads the keyword-only slots, so it is only correct after bind has placed the keywords.
  for (std::size_t i = positional_count_; i < params_.size(); ++i) {
    keyword_only_given += params_[i].kind == ParamKind::keyword_only && slots[i] != nullptr;
  }
  std::string takes;
  bool plural;
  if (with_default > 0) {
    takes = "from " + std::to_string(positional_count_ - with_default) + " to " + std::to_string(positional_count_);
    plural = true;
  } else {
    takes = std::to_string(positional_count_);
    plural = positional_count_ != 1;
  }
  std::string keyword_note;
  if (keyword_only_given > 0) {
    keyword_note = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                   std::to_string(keyword_only_given) + " keyword-only argument" +
                   (keyword_only_given != 1 ? "s" : "") + ")";
  }
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd%s %s given", qualname_.c_str(),
               takes.c_str(), plural ? "s" : "", given, keyword_note.c_str(),
               given == 1 && keyword_only_given == 0 ? "was" : "were");
  throw PyErrorAlreadySet{};
}

void Signature::check_missing(Py_ssize_t nargs, PyObject* const* slots) const {
  // Each report throws on its first missing name, so positional misses are reported before
  // keyword-only ones. For f(a, b, *, c) called as f(1), only 'b' is named.
  auto report = [&](std::size_t from, std::size_t to, const char* kind) {
    std::vector<const char*> missing;
    for (std::size_t i = from; i < to; ++i) {
      if (slots[i] == nullptr && params_[i].required()) missing.push_back(params_[i].name);
    }
    if (missing.empty()) return;
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", qualname_.c_str(), missing.size(),
                 kind, missing.size() == 1 ? "" : "s", quoted_name_list(missing).c_str());
    throw PyErrorAlreadySet{};
  };
  // Positional slots below nargs were filled from args, so the scan starts at min(nargs,
  // positional_count_).
  report(std::min(static_cast<std::size_t>(nargs), positional_count_), positional_count_, "positional");
  report(positional_count_, params_.size(), "keyword-only");
}

void Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots, PyRef& extra) const {
  // slots must be null-initialised, one per parameter, as parse provides. Only up to
  // positional_count_ arguments are copied, so surplus positionals cannot spill into keyword-only
  // slots. The surplus is reported after the keywords are bound.
  const std::size_t taken = std::min(static_cast<std::size_t>(nargs), positional_count_);
  for (std::size_t i = 0; i < taken; ++i) slots[i] = args[i];

  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    // Vectorcall places keyword values right after the positional ones in args, in kwnames order.
    PyObject* value = args[nargs + k];
    const std::ptrdiff_t j = find_keyword(keyword);
    if (j < 0) {
      if (var_keyword_index_ < 0) raise_unexpected_keyword(keyword, kwnames);
      // The dict is made only when an unmatched keyword arrives, so a call without one leaves
      // extra null.
      if (!extra) extra = PyRef::checked(PyDict_New());
      check(PyDict_SetItem(extra.get(), keyword, value));
      continue;
    }
    // A slot that is already set came from a positional argument or an earlier keyword. So f(1,
    // a=2), where a is the first parameter, raises "multiple values".
    if (slots[j] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qualname_.c_str(), keyword);
      throw PyErrorAlreadySet{};
    }
    slots[j] = value;
  }
  // This check comes after the keyword loop, matching the interpreter's order: an unknown keyword
  // is reported before a surplus of positionals.
  if (static_cast<std::size_t>(nargs) > positional_count_) raise_too_many_positional(nargs, slots);
  check_missing(nargs, slots);
  // With no unmatched keyword this stores null, which convert_argument treats as left out; KwArgs
  // then supplies an empty dict.
  if (var_keyword_index_ >= 0) slots[var_keyword_index_] = extra.get();
}

// what is empty for a whole-argument mismatch. Example: a StrMap given {'k': 1} yields "argument
// 'headers': values must be str, not int".
void raise_argument_type_error(const Param& param, std::string_view what, std::string_view wanted, PyObject* given) {
  std::string message = "argument '";
  message += param.name;
  message += "': ";
  if (!what.empty()) {
    message += what;
    message += ' ';
  }
  message += "must be ";
  message += wanted;
  message += ", not ";
  message += type_name(given);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PyErrorAlreadySet{};
}

std::string_view Str::from(PyObject* object, const Param&) { return utf8_view(object); }

SortedTextMap StrMap::from(PyObject* object, const Param& param) {
  SortedTextMap out;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Nothing in the loop calls back into Python, so the borrowed items stay valid.
  while (PyDict_Next(object, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) raise_argument_type_error(param, "keys", "str", key);
    if (!PyUnicode_Check(value)) raise_argument_type_error(param, "values", "str", value);
    out.insert_or_assign(std::string(Str::from(key, param)), std::string(Str::from(value, param)));
  }
  return out;
}

std::vector<std::string> StrSeq::from(PyObject* object, const Param& param) {
  // PySequence_Fast yields a list or tuple, so any object that passed matches is materialised
  // once. Items are borrowed from it while items lives, and each one is copied into a std::string
  // because Str's view lasts only for the call.
  PyRef items = PyRef::checked(PySequence_Fast(object, "expected a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyUnicode_Check(item)) raise_argument_type_error(param, "items", "str", item);
    out.emplace_back(Str::from(item, param));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> StrPairSeq::from(PyObject* object, const Param& param) {
  PyRef items = PyRef::checked(PySequence_Fast(object, "expected a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // Only a tuple of exactly two elements passes: [('a', 'b')] is accepted, but [['a', 'b']] and
    // ('a', 'b', 'c') are refused.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      raise_argument_type_error(param, "items", "(str, str) tuples", item);
    }
    PyObject* first = PyTuple_GET_ITEM(item, 0);
    PyObject* second = PyTuple_GET_ITEM(item, 1);
    if (!PyUnicode_Check(first)) raise_argument_type_error(param, "items", "(str, str) tuples", first);
    if (!PyUnicode_Check(second)) raise_argument_type_error(param, "items", "(str, str) tuples", second);
    out.emplace_back(Str::from(first, param), Str::from(second, param));
  }
  return out;
}

unsigned long detail::as_unsigned_long(PyObject* object) {
  const unsigned long value = PyLong_AsUnsignedLong(object);
  // (unsigned long)-1 is both the error marker and a valid result (2^64-1, given the header's
  // 8-byte assertion), so PyErr_Occurred tells them apart. A negative int arrives here as the
  // interpreter's OverflowError.
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw PyErrorAlreadySet{};
  return value;
}

PyRef make_function(PyMethodDef& def, PyObject* module) {
  PyRef module_name = PyRef::checked(PyModule_GetNameObject(module));
  // The module name becomes the function's __module__. def is kept by pointer, which is why it
  // must outlive the function.
  return PyRef::checked(PyCMethod_New(&def, module, module_name.get(), nullptr));
}

PyObject* call_with_tuple_and_dict(PyObject* callable, vectorcallfunc call, PyObject* args, PyObject* kwargs) {
  // Reshapes the call for vectorcall: positional items first, then keyword values, with kwnames a
  // tuple of the dict's keys in dict order.
  return call_guarded([&]() -> PyRef {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    std::vector<PyObject*> stack(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    PyRef kwnames;
    std::vector<PyRef> values;  // keeps the values alive whatever the call does to the dict
    if (nkw > 0) {
      kwnames = PyRef::checked(PyTuple_New(nkw));
      values.reserve(static_cast<std::size_t>(nkw));
      Py_ssize_t pos = 0;
      Py_ssize_t k = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      // The k < nkw bound keeps the writes within the tuple and stack sized from PyDict_GET_SIZE.
      while (PyDict_Next(kwargs, &pos, &key, &value) && k < nkw) {
        // PyTuple_SET_ITEM steals a reference, so the key is borrowed and then released into the
        // tuple.
        PyTuple_SET_ITEM(kwnames.get(), k, PyRef::borrow(key).release());
        values.push_back(PyRef::borrow(value));
        stack[nargs + k] = value;
        ++k;
      }
    }
    // nargs goes without PY_VECTORCALL_ARGUMENTS_OFFSET, so the callee may not use the slot before
    // stack.data().
    return PyRef::steal(call(callable, stack.data(), static_cast<std::size_t>(nargs), kwnames.get()));
  });
}

}  // namespace ombrel::py
