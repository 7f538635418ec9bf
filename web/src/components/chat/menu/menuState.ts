// The chat column's menu state, one per window: the open right-click menu, multi-select and the
// forward picker. Rows, the menu layer and the selection bar read and change it.

import { reactive } from 'vue'
import type { MessageRecord } from '@/services/chat/types'
import { MAX_MERGED } from '@/services/chat/messageActions'

export const menuState = reactive({
  menu: { show: false, x: 0, y: 0, record: null as MessageRecord | null, element: null as Element | null },
  selecting: false,
  /** Selected message ids of the open room. */
  selected: new Set<string>(),
  forward: { show: false, records: [] as MessageRecord[], merged: false },
})

export function openMenu(record: MessageRecord, x: number, y: number, element: Element | null): void {
  Object.assign(menuState.menu, { show: true, x, y, record, element })
}

export function closeMenu(): void {
  menuState.menu.show = false
}

export function startSelecting(first?: MessageRecord): void {
  menuState.selecting = true
  menuState.selected = new Set(first ? [first.message.id] : [])
}

export function stopSelecting(): void {
  menuState.selecting = false
  menuState.selected = new Set()
}

/** Answers false when the selection is full. */
export function toggleSelected(id: string): boolean {
  const next = new Set(menuState.selected)
  if (next.has(id)) next.delete(id)
  else if (next.size >= MAX_MERGED) return false
  else next.add(id)
  menuState.selected = next
  return true
}

export function openForward(records: MessageRecord[], merged: boolean): void {
  Object.assign(menuState.forward, { show: true, records, merged })
}
