// The trees our tree-sitter build gives for sources with syntax errors: the
// error recovery is patched for speed and must not change what it finds.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "index/parse.hpp"

namespace kovra::index::parse {
namespace {

// Parses the source with a bare tree-sitter parser and returns the tree as an S-expression. Only
// the language table is shared with the extraction code; no cache and no queries are involved, so
// a difference here comes from the grammar or the parser. Each call makes a new parser, so nothing
// carries over from one source to the next. On failure it returns a short phrase instead of a
// tree.
std::string tree_text(std::string_view ext, std::string_view source) {
  const auto config = language_for_extension(ext);
  // The failure texts can never equal an expected tree, because every tree begins with a
  // parenthesis. The comparison then fails and prints the phrase, which tells at which step the
  // parse stopped.
  if (!config) return "no language";
  // The C API hands out raw pointers that the caller must delete, so each is tied to its delete
  // function at once and the early returns below leak nothing. Locals are destroyed in reverse
  // order: first the text, then the tree, then the parser.
  std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
  // Tree-sitter refuses a grammar whose ABI version is outside the range the library supports.
  // This must come before parsing, since a parser without a language produces no tree.
  if (!ts_parser_set_language(parser.get(), config->language)) return "language refused";
  // The null argument is the old tree: without one the whole source is parsed afresh, with no
  // reuse from an earlier parse. The length is passed in bytes, so the view need not end in a zero
  // byte. The API takes 32 bits, which is ample for these short sources.
  std::unique_ptr<TSTree, void (*)(TSTree*)> tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())),
      ts_tree_delete);
  // The parse call returns null when it cannot finish. Syntax errors are not such a case: they
  // still give a tree, with the trouble marked inside it, and that is what the test looks at.
  if (!tree) return "no tree";
  // The string is allocated with malloc and belongs to the caller, hence free as its deleter. It
  // shows named nodes, field names, ERROR nodes and MISSING tokens, but neither positions nor
  // source text. Ordinary punctuation is left out, so a parenthesis that is present does not
  // appear, while one that recovery had to insert shows as (MISSING ")").
  std::unique_ptr<char, void (*)(void*)> text(ts_node_string(ts_tree_root_node(tree.get())), std::free);
  // The return type is std::string, so the characters are copied before the buffer is freed at the
  // end of the function.
  return text.get();
}

// Missing tokens, stray ones and C++ or macros in C headers, in every grammar:
// each needs the recovery to try every token of the state it stopped in.
TEST(ErrorRecovery, BrokenSourcesGiveTheirTrees) {
  // Recovery leaves two kinds of mark. MISSING stands for a token that was assumed without
  // consuming input: in the first row the parameter list of f lacks its closing parenthesis, and
  // the function is otherwise whole. ERROR wraps input that fits nowhere: in the Go row "a int b"
  // gives a field a of type int and an ERROR around b. Where no complete file could be built, the
  // root itself is ERROR, as in the unbalanced C++ row and the Ruby row.
  struct Case {
    // The extension chooses the grammar through the same table as in the index. Rows with "h" are
    // therefore read as C even when they hold namespaces or templates, which gives large, odd
    // trees; "hpp" and "cpp" rows use the C++ grammar. The template row under "h" shows this: the
    // template header turns into nested binary expressions inside an ERROR.
    const char* ext;
    // Most sources have more than one fault, or intact code after a fault, so a row also shows
    // where parsing resumes. In the Rust row the type after "for" is absent and marked by an empty
    // ERROR, yet the function g inside the block is still found, with its semicolon MISSING.
    const char* source;
    // The text must match in full, spaces included. Adjacent literals are joined without a
    // separator, so a piece that ends between two words carries the blank itself. These trees
    // record what the parser gives, not an ideal reading of the source. A grammar with other node
    // or field names changes them too, so a mismatch does not by itself point to the recovery.
    const char* tree;
  } cases[] = {
      {"c", "int f(int a { return a; }\n",
       "(translation_unit (function_definition type: (primitive_type) declarator: (function_declarator "
       "declarator: (identifier) parameters: (parameter_list (parameter_declaration type: "
       "(primitive_type) declarator: (identifier)) (MISSING \")\"))) body: (compound_statement "
       "(return_statement (identifier)))))"},
      {"c", "struct S { int x } s;\nint g(void) { return 1 }\n",
       "(translation_unit (declaration type: (struct_specifier name: (type_identifier) body: "
       "(field_declaration_list (field_declaration type: (primitive_type) declarator: "
       "(field_identifier) (MISSING \";\")))) declarator: (identifier)) (function_definition type: "
       "(primitive_type) declarator: (function_declarator declarator: (identifier) parameters: "
       "(parameter_list (parameter_declaration type: (primitive_type)))) body: (compound_statement "
       "(return_statement (number_literal) (MISSING \";\")))))"},
      {"h", "BOOST_NOEXCEPT_OR_NOTHROW int h(void) MACRO;\n#define X(a) a ## b\nX(y) z w;\n",
       "(translation_unit (declaration type: (type_identifier) declarator: (identifier) (MISSING \";\")) "
       "(declaration type: (macro_type_specifier name: (identifier) type: (type_descriptor type: "
       "(primitive_type))) declarator: (identifier)) (preproc_function_def name: (identifier) "
       "parameters: (preproc_params (identifier)) value: (preproc_arg)) (declaration type: "
       "(macro_type_specifier name: (identifier) type: (type_descriptor type: (type_identifier))) "
       "(ERROR (identifier)) declarator: (identifier)))"},
      {"cpp", "template <class T> class A : public B<T> { A() BOOST_NOEXCEPT; int x };\n",
       "(translation_unit (template_declaration parameters: (template_parameter_list "
       "(type_parameter_declaration (type_identifier))) (class_specifier name: (type_identifier) "
       "(base_class_clause (access_specifier) (template_type name: (type_identifier) arguments: "
       "(template_argument_list (type_descriptor type: (type_identifier))))) body: "
       "(field_declaration_list (ERROR (function_declarator declarator: (identifier) parameters: "
       "(parameter_list)) (field_declaration type: (type_identifier)) type: (primitive_type) "
       "(identifier))))))"},
      {"hpp", "namespace n { BOOST_STATIC_ASSERT((sizeof(int) == 4)) struct C : D {}; }\n",
       "(translation_unit (namespace_definition name: (namespace_identifier) body: (declaration_list "
       "(expression_statement (call_expression function: (identifier) arguments: (argument_list "
       "(parenthesized_expression (binary_expression left: (sizeof_expression type: (type_descriptor "
       "type: (primitive_type))) right: (number_literal))))) (MISSING \";\")) (struct_specifier name: "
       "(type_identifier) (base_class_clause (type_identifier)) body: (field_declaration_list)))))"},
      {"cpp", "void f() { if (a) { b(); else c(); }\nclass E { public: void g() const override final }\n",
       "(ERROR type: (primitive_type) (function_declarator declarator: (identifier) parameters: "
       "(parameter_list)) (if_statement condition: (condition_clause value: (identifier)) consequence: "
       "(compound_statement (expression_statement (call_expression function: (identifier) arguments: "
       "(argument_list))) (declaration type: (type_identifier) declarator: (function_declarator "
       "declarator: (identifier) parameters: (parameter_list))))) type: (class_specifier name: "
       "(type_identifier) body: (field_declaration_list (access_specifier) (field_declaration type: "
       "(primitive_type) declarator: (function_declarator declarator: (field_identifier) parameters: "
       "(parameter_list) (type_qualifier) (virtual_specifier) (virtual_specifier)) (MISSING \";\")))))"},
      {"js", "function f( { return 1 }\nclass A extends B { m() { return } }\n",
       "(program (ERROR (identifier) (ERROR (object_pattern (shorthand_property_identifier_pattern) "
       "(ERROR (number)))) (class name: (identifier) (class_heritage (identifier)) body: (class_body "
       "member: (method_definition name: (property_identifier) parameters: (formal_parameters) body: "
       "(statement_block (return_statement)))))))"},
      {"ts", "interface I { a: ; b(): void }\nclass C implements I { a = ; }\n",
       "(program (interface_declaration name: (type_identifier) body: (interface_body "
       "(property_signature name: (property_identifier)) (ERROR) (method_signature name: "
       "(property_identifier) parameters: (formal_parameters) return_type: (type_annotation "
       "(predefined_type))))) (class_declaration name: (type_identifier) (class_heritage "
       "(implements_clause (type_identifier))) body: (class_body (public_field_definition name: "
       "(property_identifier)) (ERROR))))"},
      {"tsx", "const x = <div>{a</div>;\nfunction F() { return <A b= />; }\n",
       "(program (ERROR (identifier) (jsx_opening_element name: (identifier)) (binary_expression left: "
       "(identifier) (ERROR (regex_pattern)) right: (function_expression name: (identifier) parameters: "
       "(formal_parameters) body: (statement_block (ERROR (identifier) (identifier)))))))"},
      {"py", "def f(:\n    return 1\nclass A(B:\n    pass\n",
       "(module (function_definition name: (identifier) parameters: (parameters (MISSING \")\")) body: "
       "(block (return_statement (integer)))) (class_definition name: (identifier) superclasses: "
       "(argument_list (identifier) (MISSING \")\")) body: (block (pass_statement))))"},
      {"go", "package p\nfunc f( int {\n}\ntype T struct { a int b }\n",
       "(source_file (package_clause (package_identifier)) (function_declaration name: (identifier) "
       "parameters: (parameter_list (parameter_declaration type: (type_identifier)) (MISSING \")\")) "
       "body: (block)) (type_declaration (type_spec name: (type_identifier) type: (struct_type "
       "(field_declaration_list (field_declaration name: (field_identifier) type: (type_identifier)) "
       "(ERROR (identifier)))))))"},
      {"rs", "fn f( -> u32 { 1 }\nimpl T for { fn g() }\n",
       "(source_file (function_item name: (identifier) parameters: (parameters (ERROR) (primitive_type) "
       "(MISSING \")\")) body: (block (integer_literal))) (impl_item type: (type_identifier) (ERROR) "
       "body: (declaration_list (function_signature_item name: (identifier) parameters: (parameters) "
       "(MISSING \";\")))))"},
      {"java", "class A extends { void m( { } }\ninterface I { int x }\n",
       "(program (class_declaration name: (identifier) (ERROR) body: (class_body (method_declaration "
       "type: (void_type) name: (identifier) parameters: (formal_parameters (MISSING \")\")) body: "
       "(block)))) (interface_declaration name: (identifier) body: (interface_body "
       "(constant_declaration type: (integral_type) declarator: (variable_declarator name: "
       "(identifier)) (MISSING \";\")))))"},
      {"cs", "class A : { void M( { } }\nnamespace N { class B { int P { get; } } \n",
       "(compilation_unit (class_declaration name: (identifier) (ERROR) body: (declaration_list "
       "(method_declaration returns: (predefined_type) name: (identifier) parameters: (parameter_list "
       "(MISSING \")\")) body: (block)))) (ERROR (identifier) (class_declaration name: (identifier) body: "
       "(declaration_list (property_declaration type: (predefined_type) name: (identifier) accessors: "
       "(accessor_list (accessor_declaration)))))))"},
      {"php", "<?php\nclass A extends { function f( { } }\nuse ;\n",
       "(program (php_tag) (class_declaration name: (name) (ERROR) body: (declaration_list "
       "(method_declaration name: (name) parameters: (formal_parameters (MISSING \")\")) body: "
       "(compound_statement)))) (ERROR) (empty_statement))"},
      {"rb", "def f(\n  1\nclass A < \n  def g; end\n",
       "(ERROR (identifier) (method_parameters (MISSING \")\")) (integer) (constant) (superclass (method "
       "name: (identifier))))"},
      {"h",
       "namespace {\n  struct F {\n    F() {\n      if (g(\"b\") != (char*) -1)\n        return;\n      a::C c;\n      "
       "(void)new a::M(\"\", c);\n      (void)new a::U(c);\n    }\n  } f;\n}\n",
       "(translation_unit (ERROR (identifier)) (compound_statement (declaration type: (struct_specifier "
       "name: (type_identifier) (ERROR (macro_type_specifier name: (identifier) type: (type_descriptor "
       "type: (MISSING type_identifier)))) body: (field_declaration_list (field_declaration type: "
       "(macro_type_specifier name: (identifier) type: (type_descriptor type: (macro_type_specifier "
       "name: (identifier) (ERROR (identifier)) type: (type_descriptor type: (primitive_type) "
       "declarator: (abstract_pointer_declarator)))) (ERROR (number_literal))) declarator: "
       "(field_identifier)) (field_declaration type: (type_identifier) (ERROR (field_identifier)) "
       "declarator: (field_identifier)) (field_declaration type: (macro_type_specifier name: (MISSING "
       "identifier) type: (type_descriptor type: (primitive_type))) declarator: (field_identifier) "
       "(ERROR (identifier)) (bitfield_clause (call_expression function: (identifier) arguments: "
       "(argument_list (string_literal) (identifier))))) (field_declaration type: (macro_type_specifier "
       "name: (MISSING identifier) type: (type_descriptor type: (primitive_type))) declarator: "
       "(field_identifier) (ERROR (identifier)) (bitfield_clause (call_expression function: "
       "(identifier) arguments: (argument_list (identifier))))))) (ERROR) declarator: (identifier))))"},
      {"h", "template <typename T> struct P : Q<T> { using R = typename T::r; P() noexcept = default; };\n",
       "(translation_unit (ERROR (binary_expression left: (binary_expression left: (binary_expression "
       "left: (identifier) right: (identifier)) (ERROR (identifier)) right: (identifier)) (ERROR "
       "(identifier) (identifier)) right: (identifier))) (compound_statement (declaration type: "
       "(type_identifier) declarator: (init_declarator declarator: (identifier) value: (identifier)) "
       "(MISSING \";\")) (labeled_statement label: (statement_identifier) (ERROR) (expression_statement "
       "(identifier))) (expression_statement (assignment_expression left: (call_expression function: "
       "(identifier) arguments: (argument_list)) (ERROR (identifier)) right: (identifier)))) "
       "(expression_statement))"},
      {"hpp", "#define FOR(x) for (auto&& x : xs)\nFOR(y) { use(y) }\nBOOST_MPL_ASSERT_MSG(( a<b> ), X, (types<T>));\n",
       "(translation_unit (preproc_function_def name: (identifier) parameters: (preproc_params "
       "(identifier)) value: (preproc_arg)) (declaration type: (type_identifier) declarator: "
       "(init_declarator declarator: (parenthesized_declarator (identifier)) value: (initializer_list "
       "(call_expression function: (identifier) arguments: (argument_list (identifier))))) (MISSING "
       "\";\")) (expression_statement (call_expression function: (identifier) arguments: (argument_list "
       "(parenthesized_expression (template_function name: (identifier) arguments: "
       "(template_argument_list (type_descriptor type: (type_identifier))))) (identifier) "
       "(parenthesized_expression (template_function name: (identifier) arguments: "
       "(template_argument_list (type_descriptor type: (type_identifier)))))))))"},
  };
  // The rows are independent, and a mismatch does not end the loop, so one run reports every
  // source whose tree differs.
  for (const auto& c : cases) {
    // Several rows share an extension, so the source text is what identifies the failing one in
    // the output.
    SCOPED_TRACE(c.source);
    // The left side is a std::string, so this compares characters and not pointers. A single moved
    // or renamed node is enough to fail, which also catches a recovery that finds an equally
    // plausible but different repair.
    EXPECT_EQ(tree_text(c.ext, c.source), c.tree);
  }
}

}  // namespace
}  // namespace kovra::index::parse
