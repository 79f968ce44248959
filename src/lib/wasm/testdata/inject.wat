;; Names that would end a C comment and add code of their own if the
;; translation copied them into its C text.
(module
  (import "*/ int tavmo_injected_import = 1; /*" "f */ #error injected /*" (func $f (param i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "*/ int tavmo_injected_export = 2; /*") (param i32) (result i32)
    (call $f (local.get 0)))
  (func (export "plain\n#error injected") (result i32) i32.const 7))
