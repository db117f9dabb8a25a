// The back end's commands, through the bridge the window shell places in the page.
declare global {
  interface Window {
    lumora?: { invoke(name: string, args?: unknown): Promise<unknown> };
  }
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.lumora;
  if (!bridge) return Promise.reject(new Error("no back end"));
  return bridge.invoke(name, args) as Promise<T>;
}
