;; The kernel's tests' guest: each export does one thing with the kernel.
(module
  (import "tavmo:kernel/env" "input_offset" (func $input_offset (result i64)))
  (import "tavmo:kernel/env" "input_length" (func $input_length (result i64)))
  (import "tavmo:kernel/env" "output_set" (func $output_set (param i64 i64)))
  (import "tavmo:kernel/env" "alloc" (func $alloc (param i64) (result i64)))
  (import "tavmo:kernel/env" "store_u8" (func $store_u8 (param i64 i32)))
  (import "tavmo:kernel/env" "error_set" (func $error_set (param i64)))
  (import "tavmo:host/app" "triple" (func $triple (param i64) (result i64)))
  (import "lib" "twice" (func $twice (param i64) (result i64)))
  (memory (export "memory") 1)
  ;; A block holding "bad".
  (func $bad (result i64)
    (local $b i64)
    (local.set $b (call $alloc (i64.const 3)))
    (call $store_u8 (local.get $b) (i32.const 98))
    (call $store_u8 (i64.add (local.get $b) (i64.const 1)) (i32.const 97))
    (call $store_u8 (i64.add (local.get $b) (i64.const 2)) (i32.const 100))
    (local.get $b))
  ;; The input is the output.
  (func (export "echo") (result i32)
    (call $output_set (call $input_offset) (call $input_length))
    (i32.const 0))
  ;; The error text "bad" and 1.
  (func (export "fail") (result i32)
    (call $error_set (call $bad))
    (i32.const 1))
  ;; The error text "bad", the input as output, and 0.
  (func (export "warn") (result i32)
    (call $output_set (call $input_offset) (call $input_length))
    (call $error_set (call $bad))
    (i32.const 0))
  (func (export "code7") (result i32) (i32.const 7))
  (func (export "nothing"))
  (func (export "boom") (result i32) unreachable)
  (func (export "two") (result i32 i32) (i32.const 1) (i32.const 2))
  ;; The program's host function and another module of the plug-in, on
  ;; the input's length.
  (func (export "host") (result i32) (i32.wrap_i64 (call $triple (call $input_length))))
  (func (export "lib") (result i32) (i32.wrap_i64 (call $twice (call $input_length)))))
