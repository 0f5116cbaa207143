// A spinning ring of the given size in pixels.
export function Spinner({ size, label }: { size: number; label?: string }) {
  return (
    <span
      role="status"
      aria-label={label}
      className="inline-block animate-spin rounded-full border-2 border-blue-500 border-t-transparent"
      style={{ width: size, height: size }}
    />
  );
}
