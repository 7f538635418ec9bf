import { createApp } from 'vue'
import App from './App.vue'
import './styles/base.css'
import { AppException, detectPlatform } from './bridge'
import { i18n, resolveLocale, setLocale } from './i18n'
import { createAppRouter } from './router'

async function start() {
  const platform = await detectPlatform()
  const app = createApp(App)
  app.config.errorHandler = (error) => {
    if (error instanceof AppException) {
      AppException.show(error.message)
      return
    }
    throw error
  }
  app.use(i18n)
  app.use(createAppRouter(platform))
  await setLocale(resolveLocale('AUTO', navigator.language))
  app.mount('#app')
}

void start()
