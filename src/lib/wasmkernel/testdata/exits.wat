;; Exports that end by the system interface's exit.
(module
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  ;; "hello\nwor" and "ld" without a line end, to standard output.
  (data (i32.const 16) "hello\nwor")
  (data (i32.const 32) "ld")
  (func (export "zero") (call $exit (i32.const 0)))
  (func (export "three") (call $exit (i32.const 3)))
  (func (export "zero_with_result") (result i32) (call $exit (i32.const 0)) (i32.const 9))
  (func (export "say") (result i32)
    (i32.store (i32.const 0) (i32.const 16))
    (i32.store (i32.const 4) (i32.const 9))
    (drop (call $write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))
    (i32.store (i32.const 0) (i32.const 32))
    (i32.store (i32.const 4) (i32.const 2))
    (drop (call $write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))
    (i32.const 0)))
