// Holds the removal functions of a window's real-time listeners, so they can all be removed at once.

export type Removal = () => unknown

export const CLEANUP_TIMEOUT_MS = 5000

export class ListenerController {
  #removals = new Set<Removal>()
  #aborted = false

  get aborted(): boolean {
    return this.#aborted
  }

  get size(): number {
    return this.#removals.size
  }

  /** Keeps a removal function; once aborted, runs it at once instead. */
  add(removal: Removal): void {
    if (this.#aborted) {
      void this.#run(removal)
      return
    }
    this.#removals.add(removal)
  }

  async #run(removal: Removal): Promise<void> {
    try {
      await removal()
    } catch (error) {
      console.error('[ListenerController] 清理监听器失败: ', error)
    }
  }

  /** Removes every listener; waits for them at most `timeout` ms. */
  async abort(timeout = CLEANUP_TIMEOUT_MS): Promise<void> {
    this.#aborted = true
    const all = Promise.all([...this.#removals].map((removal) => this.#run(removal)))
    let timer: ReturnType<typeof setTimeout> | undefined
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error('清理超时')), timeout)
    })
    try {
      await Promise.race([all, limit])
    } catch {
      console.warn('[ListenerController] 部分监听器可能未完成清理')
    } finally {
      clearTimeout(timer)
    }
    this.#removals.clear()
    console.info('[ListenerController] 已清理所有监听器')
  }
}
