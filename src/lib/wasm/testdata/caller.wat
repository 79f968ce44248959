;; A module that calls the host, run by both back ends' tests.
(module
  (import "host" "add" (func $add (param i32 i64) (result i64)))
  (import "host" "fail" (func $fail))
  (memory (export "memory") 1)
  (data (i32.const 16) "guest")
  (func (export "add") (param i32 i64) (result i64)
    (call $add (local.get 0) (local.get 1)))
  ;; What the host wrote at 32, after a call.
  (func (export "peek") (result i32)
    (drop (call $add (i32.const 0) (i64.const 0)))
    (i32.load (i32.const 32)))
  (func (export "boom")
    (call $fail)))
