;; A guest that reads its clocks through the WebAssembly system interface,
;; as a compiled app does: "wall" answers the realtime clock and "mono" the
;; monotonic one, in nanoseconds (0 when the host refused).
(module
  (import "wasi_snapshot_preview1" "clock_time_get" (func $clock (param i32 i64 i32) (result i32)))
  (memory (export "memory") 1)
  (func $read (param $id i32) (result i64)
    (if (i32.ne (call $clock (local.get $id) (i64.const 1000) (i32.const 16)) (i32.const 0))
      (then (return (i64.const 0))))
    (i64.load (i32.const 16)))
  (func (export "wall") (result i64) (call $read (i32.const 0)))
  (func (export "mono") (result i64) (call $read (i32.const 1))))
